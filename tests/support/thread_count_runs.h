// Helpers of the tests that require results not to depend on the OpenMP
// thread count: deterministic inputs, byte comparison and paired runs.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace orvik::test {

// Deterministic spread of n values in [lo, hi) from a linear congruential
// stream (seeds give independent-looking arrays).
inline std::vector<float> spread(std::size_t n, float lo, float hi, std::uint32_t seed) {
    std::vector<float> v(n);
    std::uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = lo + (hi - lo) * static_cast<float>(s >> 8) / 16777216.0f;
    }
    return v;
}

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Runs `run` at 1 and at 8 threads and returns both results; the thread
// count is restored afterwards.
template <class Run>
auto at_one_and_eight_threads(Run run) {
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    auto one = run();
    omp_set_num_threads(8);
    auto eight = run();
    omp_set_num_threads(threads);
    return std::pair{std::move(one), std::move(eight)};
}

}  // namespace orvik::test
