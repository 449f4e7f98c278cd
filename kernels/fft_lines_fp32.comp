#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#define VG_FP32 1
#include "complex.glsl"
#include "radix_butterfly.glsl"
#include "fft_lines.glsl"
