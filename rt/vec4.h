// Small fixed-width double vectors for the solvers' inner loops.  Element
// by element they are plain IEEE operations, so results do not depend on
// whether the wide or the narrow path runs.
#pragma once

#include <cstring>

// The helpers are internal and always inlined, so the calling-convention
// note about wide vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef double v4d __attribute__((vector_size(32)));
typedef double v2d __attribute__((vector_size(16)));

template <class V>
__attribute__((always_inline)) inline void vload(V& v, const double* p)
{
    std::memcpy(&v, p, sizeof v);
}

template <class V>
__attribute__((always_inline)) inline void vstore(double* p, const V& v)
{
    std::memcpy(p, &v, sizeof v);
}
