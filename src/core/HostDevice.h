#pragma once
// PINPOINT_HD marks code that runs on the host and in device threads: per-spot models, estimators,
// per-pixel bodies. Under nvcc it expands to __host__ __device__, elsewhere to nothing.

#if defined(__CUDACC__)
#define PINPOINT_HD __host__ __device__
#else
#define PINPOINT_HD
#endif
