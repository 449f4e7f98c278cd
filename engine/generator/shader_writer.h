// The text of one generated compute shader: statements at an indent, values
// kept in numbered temporaries of the kernel's complex type, and real
// literals rounded once to the kernel's precision.
#pragma once

#include <string>

namespace vg::gen {

class ShaderWriter {
 public:
  explicit ShaderWriter(bool fp32) : fp32_(fp32) {}

  // A new temporary of the complex type holding expr; returns its name.
  std::string value(const std::string& expr);
  // A new unsigned index temporary holding expr; returns its name.
  std::string index(const std::string& expr);
  // A complex variable declared without a value, for assign().
  std::string declare();
  void assign(const std::string& name, const std::string& expr);
  // A statement (or comment) at the current indent.
  void line(const std::string& text);
  // "head {" at the current indent, then one level deeper; close() ends it.
  void open(const std::string& head);
  void close();
  // Text placed before main(): version, layout and declarations.
  void header(const std::string& text);

  // x as a literal of the kernel's precision (written from long double).
  std::string real(long double x) const;
  const char* complex_type() const { return fp32_ ? "vec2" : "dvec2"; }
  const char* real_type() const { return fp32_ ? "float" : "double"; }
  bool fp32() const { return fp32_; }

  // The whole shader.
  std::string text() const;

 private:
  bool fp32_;
  int next_ = 0;
  int next_index_ = 0;
  int indent_ = 1;
  std::string header_;
  std::string body_;
};

// Decimal text of an unsigned integer constant ("12u").
std::string u(long long v);
// a + k and a * k for an index expression a and a constant k, folded where
// k makes them trivial.
std::string plus(const std::string& a, long long k);
std::string times(const std::string& a, long long k);
// a + b for index expressions, "0u" terms left out.
std::string add(const std::string& a, const std::string& b);

}  // namespace vg::gen
