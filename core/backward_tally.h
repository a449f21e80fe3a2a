// Per-sample and per-image accumulators of the backward image on the host.
//
// A worker resets one SampleTally per pixel sample, adds every contribution
// of the path into it, then adds the finished sample into the ImageTally.
// Sums are double precision; the finished images are single precision. Each
// image row belongs to one worker, so the image tally needs no lock.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/device/running_tally.h"
#include "core/optical_backward_result.h"

namespace orvik {

// One path sample of one pixel, n bands.
struct SampleTally {
    std::vector<double> throughput;     // [n], 1 after reset
    std::vector<double> value;          // [n], radiance of the sample
    std::vector<double> decomposition;  // [4 n], component j of band i at j n + i (event_aov only)
    std::vector<double> orders;         // [(K + 2) n], bin o of band i at o n + i (scattering_order only)

    // Sizes the vectors for `bands` bands (negative counts as 0): throughput
    // 1, everything else 0. Reuses the storage of earlier samples.
    void reset(std::int32_t bands, const OpticalOutputSelection& selection) {
        const std::size_t n = static_cast<std::size_t>(std::max(bands, 0));
        throughput.assign(n, 1.0);
        value.assign(n, 0.0);
        decomposition.assign(selection.event_aov ? 4 * n : 0, 0.0);
        orders.assign(static_cast<std::size_t>(scattering_order_bins(selection)) * n, 0.0);
    }

    // Adds `contribution` (radiance) to band `band`, to event component
    // `component` (kEventSurface..kEventEmission) and to the bin of scattering
    // order `order` (orders above K share the last bin). Returns false and adds
    // nothing when the band is outside the tally, or, for a selected output,
    // the component is not one of the four or the order is negative.
    bool add(std::int32_t band, double contribution, std::int32_t component, std::int32_t order,
             const OpticalOutputSelection& selection) {
        const std::size_t n = value.size();
        if (band < 0 || static_cast<std::size_t>(band) >= n) return false;
        if (selection.event_aov && (component < 0 || component >= kEventComponentCount)) return false;
        if (selection.scattering_order && order < 0) return false;
        const std::size_t b = static_cast<std::size_t>(band);
        value[b] += contribution;
        if (selection.event_aov) decomposition[static_cast<std::size_t>(component) * n + b] += contribution;
        if (selection.scattering_order) {
            const std::int64_t last = scattering_order_bins(selection) - 1;
            orders[static_cast<std::size_t>(std::min<std::int64_t>(order, last)) * n + b] += contribution;
        }
        return true;
    }
};

// A SampleTally as the spectra of the backward bodies (backward_events.h),
// adding to the selected outputs.
struct TallySpectrum {
    SampleTally& tally;
    const OpticalOutputSelection& outputs;

    void reset(std::int32_t bands) { tally.reset(bands, outputs); }
    double throughput(std::int32_t band) const { return tally.throughput[static_cast<std::size_t>(band)]; }
    double* weights() { return tally.throughput.data(); }
    void fill_throughput(double weight) { std::fill(tally.throughput.begin(), tally.throughput.end(), weight); }
    void add(std::int32_t band, double contribution, std::int32_t component, std::int32_t order) {
        tally.add(band, contribution, component, order, outputs);
    }
};

// Sums of a whole image of `elements` = width x height x bands values.
class ImageTally {
public:
    // Creates an all-zero tally; vectors of unselected outputs stay empty.
    ImageTally(std::size_t elements, const OpticalOutputSelection& selection)
        : elements_(elements), order_bins_(static_cast<std::int32_t>(scattering_order_bins(selection))),
          sum_(elements, 0.0), sum_squares_(selection.standard_error ? elements : 0, 0.0),
          decomposition_(selection.event_aov ? 4 * elements : 0, 0.0),
          orders_(static_cast<std::size_t>(order_bins_) * elements, 0.0) {}

    // Adds one finished sample into pixel `pixel` (element pixel x bands + i
    // for band i). Squares are of whole samples, one variance term each. Does
    // nothing when bands <= 0 or when the sample or the pixel does not fit the
    // tally (a caller's sizing fault, never written out of range).
    void accumulate(std::uint64_t pixel, std::int32_t bands, const SampleTally& sample,
                    const OpticalOutputSelection& selection) {
        if (bands <= 0) return;
        const std::size_t n = static_cast<std::size_t>(bands);
        if (sample.value.size() < n) return;
        if (elements_ < n || pixel > (elements_ - n) / n) return;
        if (selection.event_aov && (sample.decomposition.size() < 4 * n || decomposition_.empty())) return;
        if (selection.scattering_order &&
            (sample.orders.size() < static_cast<std::size_t>(order_bins_) * n || orders_.empty())) {
            return;
        }
        if (selection.standard_error && sum_squares_.empty()) return;
        const std::size_t base = static_cast<std::size_t>(pixel) * n;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t b = base + i;
            const double x = sample.value[i];
            sum_[b] += x;
            if (selection.standard_error) sum_squares_[b] += x * x;
            if (selection.event_aov) {
                for (std::size_t j = 0; j < 4; ++j)
                    decomposition_[j * elements_ + b] += sample.decomposition[j * n + i];
            }
            if (selection.scattering_order) {
                for (std::size_t o = 0; o < static_cast<std::size_t>(order_bins_); ++o) {
                    orders_[o * elements_ + b] += sample.orders[o * n + i];
                }
            }
        }
    }

    // Writes the per-pixel means of `samples_per_pixel` samples into `result`:
    // radiance for every element; with standard_error the standard error of
    // each mean (all 0 below 2 samples); with event_aov the four component
    // planes and with scattering_order the K + 2 order planes, each divided by
    // the sample count. Unselected outputs are left empty (orders 0). Returns
    // false and writes nothing when samples_per_pixel < 1, which has no mean.
    bool finalize(OpticalBackwardResult& result, std::int32_t samples_per_pixel,
                  const OpticalOutputSelection& selection) const {
        if (samples_per_pixel < 1) return false;
        result.orders = selection.scattering_order ? order_bins_ : 0;
        return write_means(result_vector_allocator(result, elements_), samples_per_pixel, selection, [](auto&) {});
    }

    // As above into the buffers `allocate` hands out, one output after the
    // other, each output's sums released once written so that the sums and
    // the finished images are never all held at once. Leaves the tally spent.
    bool finalize_into(const OpticalImageAllocator& allocate, std::int32_t samples_per_pixel,
                       const OpticalOutputSelection& selection) {
        return write_means(allocate, samples_per_pixel, selection,
                           [](std::vector<double>& sums) { std::vector<double>().swap(sums); });
    }

    // Returns width x height x bands.
    std::size_t elements() const { return elements_; }
    // Raw sums, for inspection.
    const std::vector<double>& sum() const { return sum_; }
    const std::vector<double>& sum_squares() const { return sum_squares_; }
    const std::vector<double>& decomposition() const { return decomposition_; }
    const std::vector<double>& orders() const { return orders_; }

private:
    template <class Release>
    bool write_means(const OpticalImageAllocator& allocate, std::int32_t samples_per_pixel,
                     const OpticalOutputSelection& selection, Release release) const {
        if (samples_per_pixel < 1) return false;
        auto& self = const_cast<ImageTally&>(*this);  // release() alone changes the tally
        const double s = static_cast<double>(samples_per_pixel);
        const double r = 1.0 / s;
        float* radiance = allocate(OpticalImageOutput::radiance, 0);
        for (std::size_t b = 0; b < elements_; ++b) radiance[b] = static_cast<float>(r * sum_[b]);

        if (selection.standard_error) {
            float* error = allocate(OpticalImageOutput::standard_error, 0);
            std::fill(error, error + elements_, 0.0f);
            if (sum_squares_.size() == elements_) {
                for (std::size_t b = 0; b < elements_; ++b) {
                    error[b] = static_cast<float>(standard_error_of_sums(sum_[b], sum_squares_[b], s));
                }
            }
        }
        release(self.sum_);
        release(self.sum_squares_);

        if (selection.event_aov && decomposition_.size() == kEventComponentCount * elements_) {
            for (std::int32_t j = 0; j < kEventComponentCount; ++j) {
                float* plane = allocate(OpticalImageOutput::event_aov, j);
                const double* sums = decomposition_.data() + static_cast<std::size_t>(j) * elements_;
                for (std::size_t b = 0; b < elements_; ++b) plane[b] = static_cast<float>(r * sums[b]);
            }
        }
        release(self.decomposition_);

        if (selection.scattering_order) {
            float* orders = allocate(OpticalImageOutput::scattering_order, 0);
            for (std::size_t q = 0; q < orders_.size(); ++q) orders[q] = static_cast<float>(r * orders_[q]);
        }
        release(self.orders_);
        return true;
    }

    std::size_t elements_ = 0;
    std::int32_t order_bins_ = 0;
    std::vector<double> sum_;
    std::vector<double> sum_squares_;
    std::vector<double> decomposition_;
    std::vector<double> orders_;
};

}  // namespace orvik
