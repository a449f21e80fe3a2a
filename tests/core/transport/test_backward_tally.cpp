// Sample and image tallies of the backward tracer.
#include "core/backward_tally.h"

#include <gtest/gtest.h>

#include <numeric>

namespace orvik {
namespace {

// max_order is the K of the order bins. Each test hands one selection to reset, add, accumulate
// and finalize alike, because it decides which vectors exist and how long they are.
OpticalOutputSelection all_outputs(std::int32_t max_order) {
    OpticalOutputSelection s;
    s.standard_error = true;
    s.event_aov = true;
    s.scattering_order = true;
    s.max_output_order = max_order;
    return s;
}

TEST(SampleTally, ResetSizesEveryVectorAndReusesStorage) {
    SampleTally t;
    t.reset(3, all_outputs(2));
    EXPECT_EQ(t.throughput, std::vector<double>(3, 1.0));
    EXPECT_EQ(t.value, std::vector<double>(3, 0.0));
    // Four event components for each of 3 bands.
    EXPECT_EQ(t.decomposition.size(), 12u);
    EXPECT_EQ(t.orders.size(), 12u);  // (K + 2) x bands
    // Dirties the tally, so that the second reset has to clear a value as well as keep its buffer.
    t.add(1, 2.0, kEventMedium, 1, all_outputs(2));
    const double* storage = t.value.data();
    t.reset(3, all_outputs(2));
    EXPECT_EQ(t.value.data(), storage);
    EXPECT_EQ(t.value[1], 0.0);

    // A tally reused with a narrower selection must drop the optional vectors, not leave them at
    // their former size.
    t.reset(2, OpticalOutputSelection{});
    EXPECT_TRUE(t.decomposition.empty());
    EXPECT_TRUE(t.orders.empty());
}

TEST(SampleTally, OrdersAboveKShareTheLastBin) {
    struct Case {
        std::int32_t max_order;
        std::int32_t order;
        std::int32_t bin;
    };
    // The bin is min(order, K + 1): with K = 3, order 7 lands in bin 4, while K = 0 leaves bin 0
    // for order 0 and bin 1 for all higher ones.
    const Case cases[] = {{3, 7, 4}, {3, 3, 3}, {0, 0, 0}, {0, 1, 1}, {0, 5, 1}};
    for (const Case& c : cases) {
        const auto sel = all_outputs(c.max_order);
        SampleTally t;
        t.reset(2, sel);
        ASSERT_TRUE(t.add(1, 0.5, kEventSurface, c.order, sel));
        // Orders are stored bin by bin with the bands adjacent, so bin 4 of band 1 is element 4 *
        // 2 + 1 = 9 of 10.
        EXPECT_EQ(t.orders[static_cast<size_t>(c.bin) * 2 + 1], 0.5) << "K " << c.max_order << " order " << c.order;
        // The total equals the single contribution, so no other bin received a share.
        EXPECT_DOUBLE_EQ(std::accumulate(t.orders.begin(), t.orders.end(), 0.0), 0.5);
    }
}

TEST(SampleTally, RefusesIndicesOutsideTheTally) {
    const auto sel = all_outputs(1);
    SampleTally t;
    t.reset(2, sel);
    // Each call breaks one limit: band 2 is one past the last, component 4 is one past the last of
    // four, and band and order may not be negative.
    EXPECT_FALSE(t.add(2, 1.0, kEventSurface, 0, sel));
    EXPECT_FALSE(t.add(-1, 1.0, kEventSurface, 0, sel));
    EXPECT_FALSE(t.add(0, 1.0, 4, 0, sel));
    EXPECT_FALSE(t.add(0, 1.0, kEventSurface, -1, sel));
    // A refused add leaves the radiance as it was, even where the band itself was valid.
    EXPECT_EQ(t.value, std::vector<double>(2, 0.0));
    // Without the optional outputs the component and order are not read.
    SampleTally plain;
    plain.reset(1, OpticalOutputSelection{});
    EXPECT_TRUE(plain.add(0, 1.0, 99, -5, OpticalOutputSelection{}));
}

// Three samples into each of two pixels of a 2 x 1 image with 2 bands; the
// decomposition and the orders must sum to the radiance.
TEST(ImageTally, ComponentsAndOrdersSumToTheRadiance) {
    const auto sel = all_outputs(1);
    const std::int32_t bands = 2;
    // The image is sized in values, pixels times bands, not in pixels.
    ImageTally image(2 * bands, sel);
    SampleTally t;
    const double contributions[3][3] = {{0.1, 0.2, 0.3}, {0.5, 0.0, 0.25}, {1.0, 2.0, 0.125}};
    for (std::uint64_t pixel = 0; pixel < 2; ++pixel) {
        for (const auto& c : contributions) {
            t.reset(bands, sel);
            for (int k = 0; k < 3; ++k) {
                // Contributions 0 and 2 go to band 0 and contribution 1 to band 1, under
                // components 0, 1 and 2. Their orders 0, 2 and 4 meet K = 1, so the last two share
                // bin 2. Pixel 1 gets twice the values of pixel 0.
                t.add(k % bands, c[k] * (pixel + 1), k % 4, k * 2, sel);
            }
            // The sample tally holds one sample at a time: it is reset, filled, then added to its
            // pixel.
            image.accumulate(pixel, bands, t, sel);
        }
    }
    OpticalBackwardResult result;
    ASSERT_TRUE(image.finalize(result, 3, sel));
    ASSERT_EQ(result.radiance.size(), 4u);
    ASSERT_EQ(result.event_aov.size(), 16u);
    ASSERT_EQ(result.orders, 3);
    ASSERT_EQ(result.scattering_order.size(), 12u);
    for (size_t b = 0; b < 4; ++b) {
        float components = 0.0f;
        // Each component is a whole image of 4 values, so component j of value b lies at j * 4 +
        // b; the orders below are laid out the same way.
        for (size_t j = 0; j < 4; ++j) components += result.event_aov[j * 4 + b];
        float orders = 0.0f;
        for (size_t o = 0; o < 3; ++o) orders += result.scattering_order[o * 4 + b];
        EXPECT_NEAR(components, result.radiance[b], 1e-6f) << b;
        EXPECT_NEAR(orders, result.radiance[b], 1e-6f) << b;
    }
    // Pixel 0, band 0: samples 0.1 + 0.3, 0.5 + 0.25, 1.0 + 0.125.
    EXPECT_NEAR(result.radiance[0], (0.4 + 0.75 + 1.125) / 3.0, 1e-6);
}

TEST(ImageTally, StandardErrorOfThePixelMean) {
    OpticalOutputSelection sel;
    sel.standard_error = true;
    ImageTally image(3, sel);  // three one-band pixels
    SampleTally t;
    // Pixel 0: equal samples 0.1 (whose squares do not cancel exactly);
    // pixel 1: 1, 2, 3, 4 with sample variance 5/3; pixel 2: nothing.
    for (int k = 0; k < 4; ++k) {
        t.reset(1, sel);
        t.add(0, 0.1, 0, 0, sel);
        image.accumulate(0, 1, t, sel);
        // Without this reset, the 0.1 meant for pixel 0 would also count towards pixel 1.
        t.reset(1, sel);
        t.add(0, k + 1.0, 0, 0, sel);
        image.accumulate(1, 1, t, sel);
    }
    OpticalBackwardResult result;
    ASSERT_TRUE(image.finalize(result, 4, sel));
    // Exactly zero is required: a rounding residue in the variance must neither show as a small
    // error nor, if negative, reach the square root as NaN.
    EXPECT_EQ(result.standard_error[0], 0.0f);
    // The squared deviations from 2.5 sum to 5; divided by n - 1 = 3 and then by n = 4 this gives
    // sqrt(5 / 12), about 0.645.
    EXPECT_NEAR(result.standard_error[1], std::sqrt(5.0 / 3.0 / 4.0), 1e-6);
    EXPECT_EQ(result.standard_error[2], 0.0f);
    EXPECT_NEAR(result.radiance[1], 2.5f, 1e-6f);
    EXPECT_TRUE(result.event_aov.empty());
    EXPECT_TRUE(result.scattering_order.empty());
    EXPECT_EQ(result.orders, 0);
}

TEST(ImageTally, OneSamplePerPixelHasZeroStandardError) {
    OpticalOutputSelection sel;
    sel.standard_error = true;
    ImageTally image(1, sel);
    SampleTally t;
    t.reset(1, sel);
    t.add(0, 0.75, 0, 0, sel);
    image.accumulate(0, 1, t, sel);
    OpticalBackwardResult result;
    ASSERT_TRUE(image.finalize(result, 1, sel));
    EXPECT_EQ(result.radiance[0], 0.75f);
    // With one sample the n - 1 divisor is zero, so the error is reported as 0 and not as NaN.
    EXPECT_EQ(result.standard_error[0], 0.0f);
}

TEST(ImageTally, UnselectedOutputsAreNeverAllocated) {
    const OpticalOutputSelection none;
    ImageTally image(6, none);
    EXPECT_TRUE(image.sum_squares().empty());
    EXPECT_TRUE(image.decomposition().empty());
    EXPECT_TRUE(image.orders().empty());
    OpticalBackwardResult result;
    result.standard_error = {1.0f};  // stale content from an earlier run is cleared
    ASSERT_TRUE(image.finalize(result, 2, none));
    EXPECT_EQ(result.radiance.size(), 6u);
    EXPECT_TRUE(result.standard_error.empty());
    EXPECT_TRUE(result.event_aov.empty());
    EXPECT_TRUE(result.scattering_order.empty());
}

TEST(ImageTally, ZeroSamplesPerPixelWritesNothing) {
    ImageTally image(2, OpticalOutputSelection{});
    OpticalBackwardResult result;
    // A mean over zero samples does not exist, so finalize returns false and leaves the result
    // empty.
    EXPECT_FALSE(image.finalize(result, 0, OpticalOutputSelection{}));
    EXPECT_TRUE(result.radiance.empty());
}

TEST(ImageTally, IgnoresSamplesThatDoNotFit) {
    const OpticalOutputSelection none;
    ImageTally image(4, none);  // two pixels of two bands
    SampleTally t;
    t.reset(2, none);
    t.add(0, 1.0, 0, 0, none);
    image.accumulate(2, 2, t, none);  // pixel beyond the image
    image.accumulate(0, 3, t, none);  // more bands than the sample holds
    image.accumulate(0, 0, t, none);
    EXPECT_EQ(image.sum(), std::vector<double>(4, 0.0));
    image.accumulate(1, 2, t, none);
    // Pixel 1 starts at element 1 * 2. The same sample is accepted here, so the zeros above come
    // from the refused arguments and not from an empty tally.
    EXPECT_EQ(image.sum()[2], 1.0);
}

}  // namespace
}  // namespace orvik
