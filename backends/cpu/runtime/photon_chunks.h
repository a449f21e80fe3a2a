// The worker frame of the CPU photon tracers: photons in chunks of
// 1,000,000 on one team of workers (backends/cpu/runtime/run_frame.h) that
// claim blocks of photons whoever is free, with progress reported on the
// calling thread after every chunk.
//
// Each photon seeds its stream from its index, so a photon's path does not
// depend on the worker that traces it. Photon i of a chunk adds to tally
// row i mod n (n workers), and each row receives its photons' additions in
// photon order whoever traced them: a block traced ahead of the blocks
// before it keeps its additions in a log until they are in. Merged tallies
// therefore depend only on the worker count (as when photon i of a chunk ran
// on worker i mod n), not on which worker was slowed.
#pragma once

#include "core/progress_callback.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvik::embree {

// Photons per chunk: bounds the interval between progress reports.
inline constexpr int64_t kPhotonChunkSize = 1000000;

// One addition a photon made to a tally element, held until the element's
// row has received the photons before.
struct PhotonTallyEntry {
    double* at;
    double value;
};

// How a photon adds to its tallies (the Add of the photon bodies in
// core/transport): straight into the row, or into its block's log.
class PhotonAdd {
public:
    PhotonAdd() = default;
    explicit PhotonAdd(std::vector<PhotonTallyEntry>* log) : log_(log) {}
    void operator()(double* at, double value) const {
        if (log_ == nullptr) {
            *at += value;
        } else {
            log_->push_back({at, value});
        }
    }

private:
    std::vector<PhotonTallyEntry>* log_ = nullptr;
};

// Where photon `photon` runs: its worker (0 .. workers - 1: the scratch it
// may use), the tally row it adds to (0 .. workers - 1) and how it adds.
struct PhotonSeat {
    unsigned worker = 0;
    unsigned row = 0;
    PhotonAdd add;
};

// Traces photon `photon` in `seat`, adding to the tallies of row seat.row
// only through seat.add, and returns its status word
// (core/transport_failure.h). Failure bits stop the run like an exception:
// run_photon_chunks then throws std::runtime_error with the message of
// orvik::native_transport_error_message of their OR (photon results carry no
// error flags, and a dropped photon would bias every tally), or
// std::out_of_range for an invalid table index.
using PhotonBody = std::function<uint32_t(const PhotonSeat& seat, int64_t photon)>;

// How the workers share a chunk: blocks of `block` photons claimed in turn,
// at most `window` blocks per worker ahead of the first block whose
// additions are not in, and logs of at most about `log_bytes` in all (a
// block whose log would grow past its share waits to become the first, then
// adds straight in). The tallies do not depend on these.
struct PhotonClaims {
    int64_t block = 32;
    int64_t window = 32;
    uint64_t log_bytes = uint64_t{32} << 20;
};

// Returns the worker count of a photon tracer: num_threads when positive,
// else default_thread_count() (at least 1).
unsigned photon_worker_count(int32_t num_threads);
// As above, but no more workers than fit 256 MiB of whole-grid tallies of
// tally_values_per_worker doubles each (at least 1).
unsigned photon_worker_count(int32_t num_threads, uint64_t tally_values_per_worker);

// Runs photons 0 .. num_photons - 1 through `body` in chunks of
// kPhotonChunkSize on num_workers threads of the host team, claiming them as
// `claims` says; a chunk starts once the previous one was reported. When progress is
// not empty, calls it on this thread after each chunk with (photons done,
// num_photons, milliseconds since start). No chunk runs when num_photons is
// below 1. An exception of a photon or of a thread start stops the chunk's
// workers (they claim no further photon) and is rethrown after all of them
// have been joined; an exception of progress leaves after the chunk's
// threads were joined. Either way no later chunk runs.
void run_photon_chunks(int64_t num_photons, unsigned num_workers, const ProgressCallback& progress,
                       std::chrono::steady_clock::time_point start, const PhotonBody& body,
                       const PhotonClaims& claims = {});

}  // namespace orvik::embree
