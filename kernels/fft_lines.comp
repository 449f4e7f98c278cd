#version 460
#extension GL_GOOGLE_include_directive : require
#include "complex.glsl"
#include "radix_butterfly.glsl"
#include "fft_lines.glsl"
