// Butterfly codelets: the forward DFT of R values held in registers, written
// as straight-line code with the roots as literals (R = 2, 3, 4, 5, 7, 8, 16).
// (Generated passes run the inverse as the conjugate of the forward of the
// conjugate, so the codelets have one direction.)
#pragma once

#include <string>
#include <vector>

#include "engine/generator/shader_writer.h"

namespace vg::gen {

// Radices a codelet exists for.
bool has_codelet(int radix);

// x times exp(-2 pi i k / R): free for multiples of a quarter turn, two
// multiplies for odd eighths, four otherwise.
std::string times_root(ShaderWriter& w, const std::string& x, int k, int radix);

// Outputs k = 0..R-1 of the DFT of x (R = x.size()), unnormalised.
std::vector<std::string> dft(ShaderWriter& w, const std::vector<std::string>& x);

}  // namespace vg::gen
