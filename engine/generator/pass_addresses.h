// Where a generated pass finds its values: the tile's sub-lines in device
// memory, their places in workgroup memory, and the sub-line and position
// of each butterfly of a stage. Every stride and count is a literal of the
// shader; what varies is the invocation's id and the workgroup's.
#pragma once

#include <string>

#include "engine/generator/shader_writer.h"
#include "engine/passes.h"

namespace vg::gen {

// One butterfly of a stage: its sub-line c within the tile and its index j
// among the sub-line's len / R butterflies (index expressions).
struct ButterflyAt {
  std::string b;  // its number among the tile's butterflies of the stage
  std::string c;
  std::string j;
};

class PassAddresses {
 public:
  PassAddresses(ShaderWriter& w, const Pass& pass) : w_(w), pass_(pass) {}

  // Sub-lines next to each other in memory keep their elements together in
  // workgroup memory; strided ones interleave (element e of sub-line c at
  // e C + c), so that neighbouring invocations touch neighbouring addresses
  // in both memories.
  bool contiguous() const { return pass_.sub.in_step == 1; }

  // The workgroup's tile and the device offsets of its first sub-line; the
  // workgroups of a grid row past the last tile return.
  void emit_tile_bases();
  // Butterfly i of this invocation in a stage of radix R.
  ButterflyAt locate(int i, int radix);

  // Device index of input element e (an index expression) of sub-line c,
  // and of output element o.
  std::string input(const ButterflyAt& at, const std::string& e) const;
  std::string output(const ButterflyAt& at, const std::string& o) const;
  // Workgroup-memory index of element e of the butterfly's sub-line.
  std::string tile(const ButterflyAt& at, const std::string& e) const;
  // Twiddle exponent of the butterfly in a stage of radix R after stages of
  // ns, as an index into the axis's table for input 1 (input r takes r times
  // it); "0u" where the pass has none.
  std::string twiddle(const ButterflyAt& at, int radix, int ns) const;

 private:
  ShaderWriter& w_;
  const Pass& pass_;
  std::string in_base_ = "0u";
  std::string out_base_ = "0u";
  std::string tw_base_ = "0u";
};

}  // namespace vg::gen
