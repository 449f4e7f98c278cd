/*
 * Builds a compute shader's GLSL as two growing strings, declarations in one and the statements of
 * main() in the other, which text() joins. Statements pass through line(), which applies the
 * indent that open() and close() move. The free functions build index expressions as text, folding
 * zeros spelled exactly "0u".
 */
#include "engine/generator/shader_writer.h"

#include <cstdio>

namespace vg::gen {

std::string ShaderWriter::value(const std::string& expr) {
  const std::string name = "v" + std::to_string(++next_);
  line(std::string(complex_type()) + " " + name + " = " + expr + ";");
  return name;
}

std::string ShaderWriter::index(const std::string& expr) {
  const std::string name = "i" + std::to_string(++next_index_);
  line("const uint " + name + " = " + expr + ";");
  return name;
}

// Shares its counter with value(), so names stay distinct even across nested blocks.
std::string ShaderWriter::declare() {
  const std::string name = "v" + std::to_string(++next_);
  line(std::string(complex_type()) + " " + name + ";");
  return name;
}

void ShaderWriter::assign(const std::string& name, const std::string& expr) {
  line(name + " = " + expr + ";");
}

void ShaderWriter::line(const std::string& text) {
  body_.append(2 * static_cast<size_t>(indent_), ' ');
  body_ += text;
  body_ += '\n';
}

void ShaderWriter::open(const std::string& head) {
  line(head + " {");
  ++indent_;
}

// The indent drops first so that the brace lines up with its head.
void ShaderWriter::close() {
  --indent_;
  line("}");
}

void ShaderWriter::header(const std::string& text) {
  header_ += text;
  header_ += '\n';
}

std::string ShaderWriter::real(long double x) const {
  char buf[64];
  // 21 significant digits pin a double; the compiler rounds once from them.
  std::snprintf(buf, sizeof buf, fp32_ ? "%.12Le" : "%.21Le", x);
  // Unsuffixed GLSL literals are float; LF makes them double.
  return std::string(buf) + (fp32_ ? "" : "LF");
}

std::string ShaderWriter::text() const { return header_ + "void main() {\n" + body_ + "}\n"; }

std::string u(long long v) { return std::to_string(v) + "u"; }

std::string plus(const std::string& a, long long k) {
  if (k == 0) return a;
  if (a == "0u") return u(k);
  return a + " + " + u(k);
}

// The parentheses guard sums: times(plus("i1", 4), 2) gives "(i1 + 4u) * 2u".
std::string times(const std::string& a, long long k) {
  if (k == 0 || a == "0u") return "0u";
  if (k == 1) return a;
  return "(" + a + ") * " + u(k);
}

}  // namespace vg::gen

namespace vg::gen {

// Two "0u" terms give "0u"; other sums come back unparenthesized.
std::string add(const std::string& a, const std::string& b) {
  if (a == "0u") return b;
  if (b == "0u") return a;
  return a + " + " + b;
}

}  // namespace vg::gen
