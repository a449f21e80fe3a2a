// The hook every ray query of the library calls: nothing, except in the
// benchmark-only counting variant of a program (compiled with
// ORVIK_COUNT_QUERIES), which first defines ORVIK_QUERY_COUNT_BINDING, the
// binding of a two-word counter: each query adds one to its low word and
// carries into the high word, so that benchmarks can set the queries the
// program really makes beside a raw query rate.
#ifndef ORVIK_LIB_QUERY_COUNT_GLSL
#define ORVIK_LIB_QUERY_COUNT_GLSL

#ifdef ORVIK_COUNT_QUERIES
layout(std430, binding = ORVIK_QUERY_COUNT_BINDING) buffer QueryCount { uint query_count[]; };

void count_query() {
    if (atomicAdd(query_count[0], 1u) == 0xFFFFFFFFu) atomicAdd(query_count[1], 1u);
}
#define ORVIK_COUNT_QUERY() count_query()
#else
#define ORVIK_COUNT_QUERY()
#endif

#endif
