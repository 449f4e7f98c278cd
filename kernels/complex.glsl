// Element type and buffer reference shared by every kernel. Defining VG_FP32
// before including this turns a double-precision kernel into its float twin;
// REAL(literal) is a constant of the element's precision, rounded once.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require

#ifdef VG_FP32
#define real_t float
#define cplx vec2
#define CPLX_ALIGN 8
#define REAL(x) real_t(x)
#else
#define real_t double
#define cplx dvec2
#define CPLX_ALIGN 16
#define REAL(x) real_t(x)
#endif

layout(buffer_reference, scalar, buffer_reference_align = CPLX_ALIGN) buffer CBuf {
  cplx v[];
};
