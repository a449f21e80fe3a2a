// The worker frame of the CPU photon tracers: photons in chunks of
// 1,000,000 on one team of workers (backends/cpu/runtime/run_frame.h), photon
// i of a chunk added to tally row i mod the row count, with progress
// reported on the calling thread after every chunk.
//
// Each photon seeds its stream from its index, so a photon's path does not
// depend on the worker that traces it, and each row adds the same photons in
// the same order whichever workers run them: merged tallies depend only on
// the row count.
#pragma once

#include "core/progress_callback.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvik::embree {

// Photons per chunk: bounds the interval between progress reports.
inline constexpr int64_t kPhotonChunkSize = 1000000;
// Segments a tally row's photons of a chunk run in, each claimed on its
// own: enough that the last claims of a chunk are short, few enough that a
// row's tallies seldom move between CPUs.
inline constexpr int64_t kPhotonSegmentsPerRow = 64;

// Traces photon `photon` into tally row `row` (0 .. rows - 1), adding only
// to that row's tallies and scratch (no two threads run one row at once),
// and returns its status word
// (core/transport_failure.h). Failure bits stop the run like an exception:
// run_photon_chunks then throws std::runtime_error with the message of
// orvik::native_transport_error_message of their OR (photon results carry no
// error flags, and a dropped photon would bias every tally), or
// std::out_of_range for an invalid table index.
using PhotonBody = std::function<uint32_t(unsigned row, int64_t photon)>;

// Tally rows a worker at most (photon_team).
inline constexpr unsigned kPhotonRowsPerWorker = 4;

// The tally rows of a photon run and the threads that run them.
struct PhotonTeam {
    unsigned rows = 1;
    unsigned workers = 1;  // at most rows
};

// Returns the team of a photon tracer of num_photons photons whose rows hold
// grid_values doubles of whole-grid tallies and row_values doubles in all
// (grid_values among them): num_threads workers when positive, else
// default_thread_count(), but no more rows than fit 256 MiB of whole-grid
// tallies (at least 1) and no more workers than rows. Where the rows are
// small beside the run, up to kPhotonRowsPerWorker rows a worker, so that a
// row's segments seldom wait on one another (run_photon_chunks). All rows
// together stay within one double a photon and 16 MiB, which bounds their
// zeroing and merging.
PhotonTeam photon_team(int32_t num_threads, int64_t num_photons, uint64_t grid_values, uint64_t row_values);

// Runs photons 0 .. num_photons - 1 through `body` in chunks of
// kPhotonChunkSize on team.workers threads, photon i of a chunk in row
// i mod team.rows, each row's photons in photon order; a chunk starts once
// the previous one was reported. When progress is
// not empty, calls it on this thread after each chunk with (photons done,
// num_photons, milliseconds since start). No chunk runs when num_photons is
// below 1. An exception of a photon or of a thread start stops the chunk's
// workers (they claim no further photon) and is rethrown after all of them
// have been joined; an exception of progress leaves after the chunk's
// threads were joined. Either way no later chunk runs.
void run_photon_chunks(int64_t num_photons, PhotonTeam team, const ProgressCallback& progress,
                       std::chrono::steady_clock::time_point start, const PhotonBody& body);

}  // namespace orvik::embree
