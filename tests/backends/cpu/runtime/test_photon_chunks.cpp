#include "backends/cpu/transport/flux_photon.h"
#include "backends/cpu/transport/forward_photon.h"
#include "backends/cpu/runtime/photon_chunks.h"
#include "tests/support/thread_count_runs.h"
#include "core/optical_backward_result.h"
#include "core/transport_failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using orvik::Vec3f;
using orvik::embree::PhotonTeam;
using orvik::embree::run_photon_chunks;

TEST(PhotonChunks, EveryPhotonOnceAndProgressAfterEachChunkOnTheCaller) {
    // 2,500,001 photons: two full chunks and a third of 500,001.
    constexpr int64_t kPhotons = 2500001;
    for (const PhotonTeam team : {PhotonTeam{1, 1}, PhotonTeam{3, 3}, PhotonTeam{12, 3}}) {
        const unsigned rows = team.rows;
        std::vector<std::atomic<uint8_t>> seen(kPhotons);
        std::atomic<bool> bad_row{false};
        std::vector<std::tuple<int64_t, int64_t>> calls;
        const auto caller = std::this_thread::get_id();
        bool progress_on_caller = true;
        run_photon_chunks(
            kPhotons, team,
            [&](int64_t done, int64_t total, float) {
                progress_on_caller = progress_on_caller && std::this_thread::get_id() == caller;
                calls.emplace_back(done, total);
            },
            std::chrono::steady_clock::now(),
            [&](unsigned row, int64_t photon) {
                if (row >= rows) bad_row = true;
                seen[static_cast<size_t>(photon)].fetch_add(1);
                return 0u;
            });
        for (int64_t i = 0; i < kPhotons; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << i;
        EXPECT_FALSE(bad_row.load());
        EXPECT_TRUE(progress_on_caller);
        const std::vector<std::tuple<int64_t, int64_t>> expected = {
            {1000000, kPhotons}, {2000000, kPhotons}, {kPhotons, kPhotons}};
        EXPECT_EQ(calls, expected) << rows << " rows";
    }
}

TEST(PhotonChunks, EachRowAddsItsPhotonsInOrderOneThreadAtATime) {
    // Row r adds photons r, r + n, ... of each chunk (n rows), in photon
    // order and never on two threads at once, whichever threads claim its
    // segments: what keeps the merged tallies bit for bit across runs. Counts
    // around a row's segments, a row shorter than the others, a chunk's end,
    // more rows than workers, and more workers than rows (as many run).
    struct Case {
        int64_t photons;
        PhotonTeam team;
    };
    for (const Case& c : {Case{1, {1, 1}}, Case{5, {8, 8}}, Case{64 * 3 + 5, {3, 3}}, Case{64 * 4, {4, 4}},
                          Case{100003, {7, 7}}, Case{1000000 + 1234, {3, 3}}, Case{20000, {2, 2}},
                          Case{100003, {28, 7}}, Case{64 * 5 + 3, {10, 3}}, Case{1000, {2, 5}}}) {
        const unsigned rows = c.team.rows;
        std::vector<int64_t> last(rows, -1);
        std::vector<std::atomic<int>> inside(rows);
        std::vector<std::atomic<uint8_t>> seen(static_cast<size_t>(c.photons));
        std::atomic<bool> wrong{false};
        run_photon_chunks(c.photons, c.team, {}, std::chrono::steady_clock::now(), [&](unsigned row, int64_t photon) {
            if (row >= rows || inside[row].fetch_add(1) != 0) {
                wrong = true;
                return 0u;
            }
            const int64_t in_chunk = photon % orvik::embree::kPhotonChunkSize;
            if (in_chunk % rows != row || photon <= last[row]) wrong = true;
            last[row] = photon;
            seen[static_cast<size_t>(photon)].fetch_add(1);
            inside[row].fetch_sub(1);
            return 0u;
        });
        EXPECT_FALSE(wrong.load()) << c.photons << " photons, " << rows << " rows, " << c.team.workers << " workers";
        for (int64_t i = 0; i < c.photons; ++i) {
            ASSERT_EQ(seen[static_cast<size_t>(i)].load(), 1) << i << " of " << c.photons << ", " << rows << " rows";
        }
    }
}

TEST(PhotonChunks, ATeamHasRowsToSpareOnlyWhereTheyAreCheapBesideTheRun) {
    struct Case {
        int32_t threads;
        int64_t photons;
        uint64_t grid_values;
        uint64_t row_values;
        unsigned rows;
        unsigned workers;
    };
    const Case cases[] = {
        {4, 1000000, 800, 3200, 16, 4},            // small rows: four a worker
        {4, 1000, 800, 3200, 4, 4},                // a few photons: one row a worker
        {8, 1000000, 4000, 44000, 16, 8},          // within a double a photon: two a worker
        {8, 1000000000, 3000000, 3000000, 8, 8},   // past 16 MiB: one a worker
        {8, 1000000000, 10000000, 10000000, 3, 3},  // 256 MiB of grids hold three rows
        {8, 1000000000, 100000000, 100000000, 1, 1},
        {3, -5, 10, 10, 3, 3},                     // no photons, no spare rows
        {0, 1000000, 100, 100, 12, 3},             // the default team
    };
    const orvik::test::DefaultThreadCount threads(3);
    for (const Case& c : cases) {
        const PhotonTeam team = orvik::embree::photon_team(c.threads, c.photons, c.grid_values, c.row_values);
        EXPECT_EQ(team.rows, c.rows) << c.threads << " threads, " << c.photons << " photons, " << c.row_values;
        EXPECT_EQ(team.workers, c.workers) << c.threads << " threads, " << c.photons << " photons, " << c.row_values;
    }
}

TEST(PhotonChunks, NoPhotonsNoChunkNoProgress) {
    for (const int64_t photons : {int64_t{0}, int64_t{-5}}) {
        int calls = 0;
        run_photon_chunks(
            photons, PhotonTeam{2, 2}, [&](int64_t, int64_t, float) { ++calls; }, std::chrono::steady_clock::now(),
            [&](unsigned, int64_t) {
                ++calls;
                return 0u;
            });
        EXPECT_EQ(calls, 0);
    }
}

TEST(PhotonChunks, AWorkerErrorStopsTheRunAfterTheJoin) {
    std::atomic<int64_t> traced{0};
    int progress_calls = 0;
    EXPECT_THROW(run_photon_chunks(
                     3000000, PhotonTeam{8, 4}, [&](int64_t, int64_t, float) { ++progress_calls; },
                     std::chrono::steady_clock::now(),
                     [&](unsigned, int64_t photon) {
                         if (photon == 1234) throw std::invalid_argument("bad photon");
                         traced.fetch_add(1);
                         return 0u;
                     }),
                 std::invalid_argument);
    // The first chunk stops early and no later chunk runs.
    EXPECT_LT(traced.load(), 1000000);
    EXPECT_EQ(progress_calls, 0);
}

TEST(PhotonChunks, ATransportFailureBecomesARuntimeErrorWithItsCode) {
    try {
        run_photon_chunks(10, PhotonTeam{2, 2}, {}, std::chrono::steady_clock::now(),
                          [](unsigned, int64_t photon) { return photon == 3 ? 2u : 0u; });
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), orvik::native_transport_error_message(2));
    }
    // A broken table index is no transport failure: it stays an index error.
    EXPECT_THROW(
        run_photon_chunks(10, PhotonTeam{2, 2}, {}, std::chrono::steady_clock::now(),
                          [](unsigned, int64_t photon) { return photon == 3 ? orvik::kTransportInvalidIndex : 0u; }),
        std::out_of_range);
}

TEST(PhotonChunks, AProgressErrorRunsNoFurtherChunk) {
    std::atomic<int64_t> traced{0};
    EXPECT_THROW(run_photon_chunks(
                     2500000, PhotonTeam{2, 2}, [](int64_t, int64_t, float) { throw std::runtime_error("cancel"); },
                     std::chrono::steady_clock::now(),
                     [&](unsigned, int64_t) {
                         traced.fetch_add(1);
                         return 0u;
                     }),
                 std::runtime_error);
    EXPECT_EQ(traced.load(), 1000000);
}

TEST(ForwardGridCell, ClampsToEdgeCellsAndFindsTheLayer) {
    const float heights[] = {-1.0f, 0.0f, 2.0f};
    // 4 x 2 cells of 2.5 x 5 over a 10 x 10 tile, two layers.
    const orvik::embree::ForwardGrid grid{4, 2, 2, 2.5f, 5.0f, heights};
    struct Case {
        Vec3f p;
        int32_t cell;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : {
             Case{{0.1f, 0.1f, -0.5f}, 0},         // first cell, lower layer
             Case{{-0.001f, 0.1f, -0.5f}, 0},      // just below x = 0: first column
             Case{{10.0f, 9.9f, 0.0f}, 8 + 4 + 3},  // x = ext_x: last column; z on a boundary: upper layer
             Case{{2.5f, 5.0f, 1.0f}, 8 + 4 + 1},   // on cell boundaries: the cell to the right and above
             Case{{1.0f, 1.0f, 5.0f}, 8},           // above the top boundary: top layer
             Case{{1.0f, 1.0f, -7.0f}, 0},          // below the first boundary: layer 0
             Case{{nan, 1.0f, nan}, 8},             // NaN: first column, top layer, no invalid conversion
         }) {
        EXPECT_EQ(orvik::embree::forward_grid_cell(grid, c.p), c.cell) << c.p.x << " " << c.p.y << " " << c.p.z;
    }
}

TEST(FluxColumn, BoundariesGoRightAndFarOutsidePointsHaveNoColumn) {
    // 4 x 2 columns of 2.5 x 5 over a 10 x 10 tile.
    const orvik::embree::FluxGrid grid{4, 2, 2.5f, 5.0f};
    struct Case {
        float x, y;
        int32_t column;
    };
    const float slack = 10.0f * 1.9073486e-06f;  // 10 x 2^-19: beyond the 2^-20 tolerance
    for (const Case& c : {Case{2.5f, 1.0f, 1}, Case{10.0f, 1.0f, 3}, Case{1.0f, 5.0f, 4}, Case{-slack, 1.0f, -1},
                          Case{1.0f, 10.0f + slack, -1}, Case{-1e-7f, 9.9f, 4}}) {
        EXPECT_EQ(orvik::embree::flux_column(grid, Vec3f{c.x, c.y, 0.0f}), c.column) << c.x << " " << c.y;
    }
}

}  // namespace
