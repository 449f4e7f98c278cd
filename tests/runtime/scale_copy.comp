// Stands for a generated kernel: storage buffers in set 0, no push
// constants. dst = src * scale[0], element by element.
#version 450
layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Source { float src[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Destination { float dst[]; };
layout(std430, set = 0, binding = 2) readonly buffer Scale { float scale[]; };

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i < src.length()) dst[i] = src[i] * scale[0];
}
