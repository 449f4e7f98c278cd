#include "engine/generator/pass_addresses.h"

namespace vg::gen {

namespace {

// sum of index * stride over the three indices, the zero terms left out.
std::string offset(const std::string (&index)[3], const int (&stride)[3]) {
  std::string sum = "0u";
  for (int k = 0; k < 3; ++k) sum = add(sum, times(index[k], stride[k]));
  return sum;
}

}  // namespace

void PassAddresses::emit_tile_bases() {
  const SubLines& sub = pass_.sub;
  const unsigned grid = pass_.groups * pass_.groups_y;
  std::string group = "gl_WorkGroupID.x";
  if (pass_.groups_y > 1) group += " + gl_WorkGroupID.y * " + u(pass_.groups);
  const std::string g = w_.index(group);
  if (grid > static_cast<unsigned>(pass_.tiles)) w_.line("if (" + g + " >= " + u(pass_.tiles) + ") return;");
  // The tile's first sub-line, split into its three indices; the tile's
  // width divides count0, so the whole tile shares indices 1 and 2.
  const int per_row = sub.count[0] / pass_.tile;
  std::string index[3];
  std::string rows = g;
  if (per_row > 1) {
    rows = w_.index(g + " / " + u(per_row));
    index[0] = w_.index("(" + g + " - " + rows + " * " + u(per_row) + ") * " + u(pass_.tile));
  } else {
    index[0] = "0u";
  }
  // The images of a stack come after all of an image's tiles.
  std::string image_offset = "0u";
  if (sub.images > 1) {
    const int per_image = sub.count[1] * sub.count[2];
    const std::string image = w_.index(rows + " / " + u(per_image));
    rows = w_.index(rows + " - " + image + " * " + u(per_image));
    image_offset = times(image, sub.image_stride);
  }
  if (sub.count[1] > 1) {
    index[2] = w_.index(rows + " / " + u(sub.count[1]));
    index[1] = w_.index(rows + " - " + index[2] + " * " + u(sub.count[1]));
  } else {
    index[1] = "0u";
    index[2] = rows;
  }
  in_base_ = w_.index(add(image_offset, offset(index, sub.in)));
  out_base_ = w_.index(add(image_offset, offset(index, sub.out)));
  if (pass_.ns > 1) tw_base_ = w_.index(offset(index, sub.tw));
}

ButterflyAt PassAddresses::locate(int i, int radix) {
  const int m = pass_.len / radix;  // butterflies per sub-line
  const int c_tile = pass_.tile;
  const int threads = pass_.threads;
  ButterflyAt at;
  at.b = w_.index(plus("gl_LocalInvocationID.x", static_cast<long long>(i) * threads));
  if (c_tile == 1) {
    at.c = "0u";
    at.j = at.b;
  } else if (contiguous()) {
    at.c = w_.index(at.b + " / " + u(m));
    at.j = w_.index(at.b + " - " + at.c + " * " + u(m));
  } else {
    at.j = w_.index(at.b + " / " + u(c_tile));
    at.c = w_.index(at.b + " - " + at.j + " * " + u(c_tile));
  }
  return at;
}

std::string PassAddresses::input(const ButterflyAt& at, const std::string& e) const {
  return add(add(in_base_, times(at.c, pass_.sub.in[0])), times(e, pass_.sub.in_step));
}

std::string PassAddresses::output(const ButterflyAt& at, const std::string& o) const {
  return add(add(out_base_, times(at.c, pass_.sub.out[0])), times(o, pass_.sub.out_step));
}

std::string PassAddresses::tile(const ButterflyAt& at, const std::string& e) const {
  if (contiguous()) return add(times(at.c, pass_.len), e);
  return add(times(e, pass_.tile), at.c);
}

std::string PassAddresses::twiddle(const ButterflyAt& at, int radix, int ns) const {
  // The exponent of the radix stage of the whole axis that this stage is:
  // residue p + ns0 (j mod ns) of its ns0 ns, in steps of n / (ns0 ns R).
  const int step = pass_.len / (ns * radix);
  std::string residue = add(tw_base_, times(at.c, pass_.ns > 1 ? pass_.sub.tw[0] : 0));
  // j < len / R: below ns (the last stage) it is its own residue.
  const bool below_ns = pass_.len / radix <= ns;
  if (ns > 1)
    residue = add(residue, times(below_ns ? at.j : at.j + " % " + u(ns), pass_.sub.n_over_len));
  return times(residue, step);
}

}  // namespace vg::gen
