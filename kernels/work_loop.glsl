// Launch shape of the element-wise kernels: workgroups of 256 invocations and a
// grid-stride loop, in which every invocation starts at its global index and
// advances by the whole grid.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#define WORK_STEP int(gl_NumWorkGroups.x * 256u)
#define WORK_START int(gl_GlobalInvocationID.x)
