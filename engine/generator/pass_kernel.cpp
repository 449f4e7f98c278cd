#include "engine/generator/pass_kernel.h"

#include <functional>
#include <vector>

#include "engine/generator/codelets.h"
#include "engine/generator/fused_steps.h"
#include "engine/generator/pass_addresses.h"
#include "engine/generator/shader_writer.h"

namespace vg::gen {

namespace {

// Bindings 0-2 hold the pass's source, destination and twiddle table.
void declare_bindings(ShaderWriter& w, const PassKernel& k) {
  const std::string cplx = w.complex_type();
  w.header("#version 460");
  w.header("// " + pass_name(k));
  w.header("layout(local_size_x = " + std::to_string(k.pass.threads) + ") in;");
  w.header("layout(std430, set = 0, binding = 0) readonly restrict buffer Src { " + cplx + " src[]; };");
  w.header("layout(std430, set = 0, binding = 1) writeonly restrict buffer Dst { " + cplx +
           " dst[]; };");
  w.header("layout(std430, set = 0, binding = 2) readonly restrict buffer Twiddles { " + cplx +
           " tw[]; };");
  declare_step_inputs(w, k.op);
  declare_step_inputs(w, k.mid);
  if (k.begins || k.ends)
    w.header("layout(push_constant) uniform Direction { uint inverse; } direction;");
  if (k.pass.radices.size() > 1 || k.round_trip)
    w.header("shared " + cplx + " tile[" + std::to_string(k.pass.tile * k.pass.len) + "];");
}

// x times the complex value v.
std::string times_value(ShaderWriter& w, const std::string& x, const std::string& v) {
  return w.value(std::string(w.complex_type()) + "(" + x + ".x * " + v + ".x - " + x + ".y * " + v +
                 ".y, " + x + ".x * " + v + ".y + " + x + ".y * " + v + ".x)");
}

// x times table entry t.
std::string twiddled(ShaderWriter& w, const std::string& x, const std::string& t) {
  return times_value(w, x, w.value("tw[" + t + "]"));
}

// One butterfly of a stage, its outputs held until the stage writes them.
struct Held {
  ButterflyAt at;
  bool guarded;  // past the stage's last butterfly for some invocations
  std::vector<std::string> y;
};

class PassWriter {
 public:
  PassWriter(ShaderWriter& w, const PassKernel& k) : w_(w), k_(k), at_(w, k.pass) {}

  void write() {
    at_.emit_tile_bases();
    // (1, -1) for the inverse: what conjugates a value by a multiply.
    if (k_.begins || k_.ends)
      flip_ = w_.value(std::string(w_.complex_type()) + "(1, direction.inverse != 0u ? -1 : 1)");
    const std::vector<int>& radices = k_.pass.radices;
    const int halves = k_.round_trip ? 2 : 1;
    for (int half = 0; half < halves; ++half) {
      int ns = 1;
      for (size_t s = 0; s < radices.size(); ++s) {
        const bool last = s + 1 == radices.size();
        const Out out = !last                  ? Out::Tile
                        : half + 1 < halves    ? Out::Midway
                        : k_.fold.to_spectrum ? Out::Kept
                                               : Out::Device;
        stage(radices[s], ns, half == 0 && s == 0, out);
        ns *= radices[s];
      }
    }
    if (k_.fold.to_spectrum) write_spectrum_rows();
  }

 private:
  // Where a stage writes: the tile for the next stage; the tile, in natural
  // order with the middle step applied, at the end of a round trip's first
  // half (Midway); the tile, as the pass would write them, for the fold into
  // the spectrum (Kept); device memory.
  enum class Out { Tile, Midway, Kept, Device };

  // Stage of radix R after stages of ns: every invocation reads and computes
  // its butterflies, then writes them. Reading and writing the one copy of
  // the tile, the whole workgroup must have read before anyone writes.
  void stage(int radix, int ns, bool from_device, Out out) {
    const bool to_device = out == Out::Device;
    const Pass& p = k_.pass;
    const int butterflies = p.tile * (p.len / radix);
    const int per_invocation = (butterflies + p.threads - 1) / p.threads;
    w_.line("// radix " + std::to_string(radix) + " after " + std::to_string(ns) + ", " +
            std::to_string(per_invocation) + " butterflies per invocation");
    std::vector<Held> held;
    for (int i = 0; i < per_invocation; ++i) held.push_back(compute(i, radix, ns, from_device));
    if (!from_device && !to_device) w_.line("barrier();");
    for (const Held& h : held) store(h, radix, ns, out);
    if (!to_device) w_.line("barrier();");
  }

  // The pass's results, left in the tile by its last stage, folded into the
  // spectrum's rows: half + 1 values each, zeros up to a wider pitch. One
  // invocation makes entries k and half - k from the same two results and
  // one table entry (w^(half - k) = -conj(w^k)).
  void write_spectrum_rows() {
    const Pass& p = k_.pass;
    const int h = k_.fold.half, pitch = k_.fold.spectrum_pitch(), pairs = h / 2 + 1;
    const std::string cplx = w_.complex_type();
    w_.line("// the results, folded into the spectrum's rows in pairs of entries");
    for_each_of(p.tile * pairs, [&](const std::string& q) {
      const std::string c = w_.index(q + " / " + u(pairs));
      const std::string k = w_.index(q + " - " + c + " * " + u(pairs));
      const std::string row = times(c, p.len);
      const std::string mirror = w_.index("(" + k + " == 0u ? 0u : " + u(h) + " - " + k + ")");
      const std::string a = w_.value("tile[" + add(row, k) + "]");
      const std::string b = w_.value("tile[" + add(row, mirror) + "]");
      const std::string wk = w_.value("tw[" + plus(k, k_.n) + "]");
      const std::string w_mirror = w_.value(cplx + "(-" + wk + ".x, " + wk + ".y)");
      const std::string first = w_.index(times(row_of(c), pitch));
      const std::string g = w_.index(add(first, k));
      const std::string g_mirror = w_.index(add(first, u(h) + " - " + k));
      w_.line("dst[" + g + "] = " + apply_step(w_, k_.op, fold_formula(a, conj(b), wk), g) + ";");
      w_.line("dst[" + g_mirror + "] = " +
              apply_step(w_, k_.op, fold_formula(b, conj(a), w_mirror), g_mirror) + ";");
    });
    const int unused = pitch - h - 1;
    if (unused == 0) return;
    for_each_of(p.tile * unused, [&](const std::string& q) {
      const std::string c = w_.index(q + " / " + u(unused));
      const std::string k = w_.index(q + " - " + c + " * " + u(unused));
      w_.line("dst[" + add(add(times(row_of(c), pitch), u(h + 1)), k) + "] = " + cplx + "(0);");
    });
  }

  // The row (of the rows of pairs) that sub-line c of the tile is.
  std::string row_of(const std::string& c) {
    const ButterflyAt at{"", c, "0u"};
    return "(" + at_.output(at, "0u") + ") / " + u(k_.fold.half);
  }

  // body(q) for every q < count, spread over the invocations.
  void for_each_of(int count, const std::function<void(const std::string&)>& body) {
    const int threads = k_.pass.threads;
    for (int i = 0; i * threads < count; ++i) {
      const std::string q = w_.index(plus("gl_LocalInvocationID.x", static_cast<long long>(i) * threads));
      const bool guarded = (i + 1) * threads > count;
      if (guarded) w_.open("if (" + q + " < " + u(count) + ")");
      body(q);
      if (guarded) w_.close();
    }
  }

  Held compute(int i, int radix, int ns, bool from_device) {
    const Pass& p = k_.pass;
    const int m = p.len / radix;
    Held h;
    h.at = at_.locate(i, radix);
    h.guarded = (i + 1) * p.threads > p.tile * m;
    if (h.guarded) {
      for (int r = 0; r < radix; ++r) h.y.push_back(w_.declare());
      w_.open("if (" + h.at.b + " < " + u(p.tile * m) + ")");
    }
    const std::string t = at_.twiddle(h.at, radix, ns);
    const bool fold = from_device && k_.fold.at_read();
    const FoldStart start = fold ? fold_start(h.at) : FoldStart{};
    std::vector<std::string> x;
    for (int r = 0; r < radix; ++r) {
      const std::string e = plus(h.at.j, static_cast<long long>(r) * m);
      std::string v;
      if (!from_device) {
        v = w_.value("tile[" + at_.tile(h.at, e) + "]");
      } else if (fold) {
        v = folded(start, e, r == 0);
      } else {
        v = w_.value(loaded("src[" + at_.input(h.at, e) + "]"));
      }
      if (r > 0 && t != "0u") v = twiddled(w_, v, times(t, r));
      x.push_back(v);
    }
    const std::vector<std::string> y = dft(w_, x);
    if (h.guarded) {
      for (int r = 0; r < radix; ++r) w_.assign(h.y[r], y[r]);
      w_.close();
    } else {
      h.y = y;
    }
    return h;
  }

  // A value as read from device memory, conjugated where the transform
  // begins here in the inverse, or where a round trip begins with one.
  std::string loaded(const std::string& read) {
    if (k_.begins) return read + " * " + flip_;
    return k_.round_trip && k_.first_inverse ? conj(read) : read;
  }

  // The rows the fold writes (the pass's own) and reads.
  int fold_wide() const { return k_.fold.widens ? k_.fold.spectrum_pitch() : k_.fold.half; }
  int fold_read() const { return k_.fold.widens ? k_.fold.half : k_.fold.spectrum_pitch(); }
  // A sub-line of the fold's pass runs down a column of the rows it writes
  // (its inputs whole rows apart: the forward's columns) or along a row (the
  // inverse's rows); where it starts is worked out once for all its inputs.
  bool fold_runs_down() const { return k_.pass.sub.in_step % fold_wide() == 0; }

  struct FoldStart {
    std::string row;
    std::string k;
  };

  FoldStart fold_start(const ButterflyAt& at) {
    const std::string first = w_.index(at_.input(at, "0u"));
    const std::string row = w_.index(first + " / " + u(fold_wide()));
    return {row, w_.index(first + " - " + row + " * " + u(fold_wide()))};
  }

  // Element k of a row of the fold's output (input e of the sub-line) from
  // elements k and half - k of the row it reads, both modulo that row's
  // length: with A and B those two values and w the table's
  // exp(-2 pi i k / (2 half)),
  //   (A + conj B) / 2 - i w (A - conj B) / 2.
  // The inverse's first element takes real parts alone, as a real inverse
  // transform ignores the imaginary parts a real signal's spectrum cannot have.
  // may_be_first: e may be 0 (the butterfly's first input).
  std::string folded(const FoldStart& start, const std::string& e, bool may_be_first) {
    const RealFold& f = k_.fold;
    const int step = k_.pass.sub.in_step;
    const bool down = fold_runs_down();
    const std::string row = down ? add(start.row, times(e, step / fold_wide())) : start.row;
    const std::string k = down ? start.k : w_.index(add(start.k, times(e, step)));
    const std::string base = w_.index(times(row, fold_read()));
    const std::string at_k = f.widens ? "(" + k + " < " + u(f.half) + " ? " + k + " : 0u)" : k;
    // (Unused columns of a wider pitch read element 0 too.)
    const std::string past = f.spectrum_pitch() > f.half + 1 ? " || " + k + " >= " + u(f.half) : "";
    const std::string at_mirror = f.widens ? "(" + k + " == 0u" + past + " ? 0u : " + u(f.half) +
                                                 " - " + k + ")"
                                           : u(f.half) + " - " + k;
    std::string a = w_.value(loaded("src[" + add(base, at_k) + "]"));
    std::string b = w_.value(conj(loaded("src[" + add(base, at_mirror) + "]")));
    // Only a butterfly's first input can be a row's first element.
    if (!f.widens && may_be_first) {
      const std::string cplx = w_.complex_type();
      const std::string first = k + " == 0u";
      a = w_.value(first + " ? " + cplx + "(" + a + ".x, 0) : " + a);
      b = w_.value(first + " ? " + cplx + "(" + b + ".x, 0) : " + b);
    }
    return fold_formula(a, b, w_.value("tw[" + plus(k, k_.n) + "]"));
  }

  // (a + b) / 2 - i w (a - b) / 2, w = exp(-2 pi i k / (2 half)) (the
  // table's entry k after the axis's own).
  std::string fold_formula(const std::string& a, const std::string& b, const std::string& w) {
    const std::string sum = w_.value(a + " + " + b);
    const std::string t = times_value(w_, w_.value(a + " - " + b), w);
    return w_.value(w_.real(0.5L) + " * " + w_.complex_type() + "(" + sum + ".x + " + t + ".y, " +
                    sum + ".y - " + t + ".x)");
  }

  std::string conj(const std::string& x) {
    const std::string v = w_.value(x);
    return w_.value(std::string(w_.complex_type()) + "(" + v + ".x, -" + v + ".y)");
  }

  // A result as the pass writes it: conjugated where the transform ends here
  // in the inverse, or where a round trip ends with one.
  std::string ended(const std::string& y) {
    if (k_.ends) return w_.value(y + " * " + flip_);
    return k_.round_trip && !k_.first_inverse ? conj(y) : y;
  }

  // Output k of butterfly j goes to (j / ns) ns R + j mod ns + k ns.
  void store(const Held& h, int radix, int ns, Out out) {
    const Pass& p = k_.pass;
    if (h.guarded) w_.open("if (" + h.at.b + " < " + u(p.tile * (p.len / radix)) + ")");
    // j < len / R: below ns (the last stage) j / ns is 0.
    const std::string first =
        ns == 1                  ? times(h.at.j, radix)
        : p.len / radix <= ns ? h.at.j
                                 : w_.index(add(times(h.at.j + " / " + u(ns),
                                                      static_cast<long long>(ns) * radix),
                                                h.at.j + " % " + u(ns)));
    for (int k = 0; k < radix; ++k) {
      const std::string o = plus(first, static_cast<long long>(k) * ns);
      if (out == Out::Device) {
        const std::string g = w_.index(at_.output(h.at, o));
        w_.line("dst[" + g + "] = " + apply_step(w_, k_.op, ended(h.y[k]), g) + ";");
      } else if (out == Out::Kept) {
        w_.line("tile[" + at_.tile(h.at, o) + "] = " + ended(h.y[k]) + ";");
      } else if (out == Out::Midway) {
        // The first half's true result (conjugated back after an inverse),
        // stepped, and conjugated again where the second half is the inverse.
        const std::string g = w_.index(at_.output(h.at, o));
        const std::string y = k_.first_inverse ? conj(h.y[k]) : h.y[k];
        std::string stepped = apply_step(w_, k_.mid, y, g);
        if (!k_.first_inverse) stepped = conj(stepped);
        w_.line("tile[" + at_.tile(h.at, o) + "] = " + stepped + ";");
      } else {
        w_.line("tile[" + at_.tile(h.at, o) + "] = " + h.y[k] + ";");
      }
    }
    if (h.guarded) w_.close();
  }

  ShaderWriter& w_;
  const PassKernel& k_;
  PassAddresses at_;
  std::string flip_;
};

}  // namespace

std::string pass_source(const PassKernel& k) {
  ShaderWriter w(k.fp32);
  declare_bindings(w, k);
  PassWriter(w, k).write();
  return w.text();
}

std::string pass_name(const PassKernel& k) {
  const Pass& p = k.pass;
  const SubLines& s = p.sub;
  std::string name = std::string("fft_") + (k.fp32 ? "fp32" : "fp64") + (k.begins ? "_begins" : "") +
                     (k.ends ? "_ends" : "") +
                     (k.round_trip ? std::string("_trip_") + (k.first_inverse ? "inv_" : "fwd_") +
                                         step_name(k.mid)
                                   : std::string()) +
                     "_" + step_name(k.op) + "_n" + std::to_string(k.n) +
                     (k.fold.half > 0 ? std::string(k.fold.at_read() ? k.fold.widens ? "_widen" : "_narrow" : "") +
                                            (k.fold.to_spectrum ? "_fold" : "") +
                                            std::to_string(k.fold.half) +
                                            (k.fold.spectrum_pitch() > k.fold.half + 1
                                                 ? "_p" + std::to_string(k.fold.pitch)
                                                 : std::string())
                                      : std::string()) +
                     "_r";
  for (size_t i = 0; i < p.radices.size(); ++i) name += (i ? "." : "") + std::to_string(p.radices[i]);
  const int fields[] = {p.ns,      s.count[0], s.count[1], s.in[0],   s.in[1],      s.in[2],
                        s.out[0],  s.out[1],   s.out[2],   s.tw[0],   s.tw[1],      s.tw[2],
                        s.in_step, s.out_step, s.n_over_len, s.images, s.image_stride, p.tile,
                        p.threads, p.tiles, static_cast<int>(p.groups), static_cast<int>(p.groups_y)};
  for (int f : fields) name += "_" + std::to_string(f);
  return name;
}

}  // namespace vg::gen
