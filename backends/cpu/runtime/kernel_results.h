// Small result helpers shared by the CPU photon and LiDAR kernels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace orvik::embree {

// One row of T per worker, or per tally row of a photon run (private
// tallies or scratch, written by one thread at a time), all zero at the
// start, in one block. Every row starts on its own 128-byte boundary:
// workers write their rows at every event, and small rows that shared a
// cache line (or the pair of lines fetched together) made them wait on each
// other.
template <class T>
class WorkerRows {
public:
    // No rows.
    WorkerRows() = default;
    // `workers` rows of `count` values each (negative counts as 0).
    WorkerRows(unsigned workers, int64_t count)
        : count_(static_cast<size_t>(std::max<int64_t>(count, 0))), workers_(workers) {
        if (workers_ == 0) return;
        stride_ = (count_ / kAlignValues + 1) * kAlignValues;
        storage_.assign(stride_ * workers_ + kAlignValues, T{});
        // The block itself may start anywhere: skip to the first 128-byte boundary.
        const size_t misalignment = reinterpret_cast<std::uintptr_t>(storage_.data()) % kAlignBytes;
        base_ = storage_.data() + (misalignment == 0 ? 0 : (kAlignBytes - misalignment) / sizeof(T));
    }
    WorkerRows(const WorkerRows&) = delete;
    WorkerRows& operator=(const WorkerRows&) = delete;
    WorkerRows(WorkerRows&&) = default;
    WorkerRows& operator=(WorkerRows&&) = default;

    // Returns true when there are no rows.
    bool empty() const { return workers_ == 0; }
    // Returns the row of worker `worker`, null without rows.
    T* row(unsigned worker) { return empty() ? nullptr : base_ + worker * stride_; }
    const T* row(unsigned worker) const { return empty() ? nullptr : base_ + worker * stride_; }
    // Returns the element-wise sum of the rows as n 32-bit floats: summed in
    // 64 bits, worker 0 first (so the result does not depend on which worker
    // finished first), converted once. Elements past a row count as 0; n
    // zeros without rows (n <= 0: empty).
    std::vector<float> sum(int32_t n) const {
        const size_t count = static_cast<size_t>(std::max(n, 0));
        std::vector<double> sum(count, 0.0);
        const size_t m = std::min(count, count_);
        for (unsigned t = 0; t < workers_; ++t) {
            const T* values = row(t);
            for (size_t i = 0; i < m; ++i) sum[i] += static_cast<double>(values[i]);
        }
        return std::vector<float>(sum.begin(), sum.end());
    }

private:
    static constexpr size_t kAlignBytes = 128;
    static constexpr size_t kAlignValues = kAlignBytes / sizeof(T);
    static_assert(kAlignBytes % sizeof(T) == 0);

    std::vector<T> storage_;
    T* base_ = nullptr;  // first row, 128-byte aligned inside storage_
    size_t stride_ = 0;  // values from one row to the next
    size_t count_ = 0;   // values per row
    unsigned workers_ = 0;
};

// Writes one LiDAR point row of eight values: x, y, z (world units),
// intensity, return number 1, number of returns 1, range (world units),
// pulse index.
// Inline: a direct-mode run writes one a pulse.
inline void set_lidar_point(float* row, float x, float y, float z, float intensity, float range, float pulse_index) {
    const float values[] = {x, y, z, intensity, 1.0f, 1.0f, range, pulse_index};
    std::copy(std::begin(values), std::end(values), row);
}

}  // namespace orvik::embree
