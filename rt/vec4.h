// Small fixed-width double vectors for the solvers' inner loops.  Element
// by element they are plain IEEE operations, so results do not depend on
// whether the wide or the narrow path runs.
#pragma once

#include <cstdint>
#include <cstring>

// The helpers are internal and always inlined, so the calling-convention
// note about wide vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef double v8d __attribute__((vector_size(64)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v2d __attribute__((vector_size(16)));

template <class V>
__attribute__((always_inline)) inline void vload(V& v, const double* p)
{
    std::memcpy(&v, p, sizeof v);
}

// Doubles per vector of the widest path the processor offers: 8 with the
// 512-bit instructions (foundation and doubleword/quadword sets), 4 with
// AVX2, else 2.
inline int32_t vec_lanes_detected()
{
#if defined(__x86_64__) || defined(__i386__)
    static const int32_t lanes = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                                                            __builtin_cpu_supports("avx512dq"))
                                     ? 8
                                     : (__builtin_cpu_supports("avx2") ? 4 : 2);
    return lanes;
#else
    return 2;
#endif
}

// Upper bound on the lanes the solvers use; the tests lower it to run the
// narrower paths, which give the same bits.
inline int32_t vec_lane_cap = 8;

// Doubles per vector of the path the solvers' inner loops take.
inline int32_t vec_lanes()
{
    const int32_t d = vec_lanes_detected();
    return d < vec_lane_cap ? d : vec_lane_cap;
}

template <class V>
__attribute__((always_inline)) inline void vstore(double* p, const V& v)
{
    std::memcpy(p, &v, sizeof v);
}
