#include "backends/cpu/runtime/photon_chunks.h"

#include "backends/cpu/runtime/run_frame.h"
#include "core/optical_backward_result.h"
#include "core/runtime/stopwatch.h"
#include "core/transport_failure.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace orvik::embree {

unsigned photon_worker_count(int32_t num_threads) {
    // Photons never run short of work items, so no cap applies.
    return run_worker_count(num_threads, std::numeric_limits<int64_t>::max());
}

unsigned photon_worker_count(int32_t num_threads, uint64_t tally_values_per_worker) {
    // Whole-grid tallies per worker: a huge grid gets fewer workers instead
    // of one copy of itself per hardware thread.
    constexpr uint64_t kTallyBudgetValues = (uint64_t{256} << 20) / sizeof(double);
    const uint64_t affordable =
        std::max<uint64_t>(1, kTallyBudgetValues / std::max<uint64_t>(1, tally_values_per_worker));
    return static_cast<unsigned>(std::min<uint64_t>(photon_worker_count(num_threads), affordable));
}

namespace {

// The blocks of a run in photon order (a chunk's blocks numbered after the
// previous chunk's), each block's additions put into the rows once every
// block before it is in. A block runs on one worker; its photons add
// straight in while it is the first block not yet in (no other block can
// then add), else into the log of its slot, which the worker that completes
// the first block puts in, with every completed block after it.
class OrderedBlocks {
public:
    OrderedBlocks(int64_t window, size_t log_entries)
        : window_(std::max<int64_t>(window, 1)), log_entries_(std::max<size_t>(log_entries, 1)),
          slots_(static_cast<size_t>(window_)) {}

    // What a worker knows of the block it runs.
    struct Held {
        int64_t block = -1;
        std::vector<PhotonTallyEntry>* log = nullptr;  // null: adding straight in
    };

    // Starts block `block` once it lies within the window; false when the
    // run stops meanwhile.
    bool open(int64_t block, Held& held) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (block >= first_.load(std::memory_order_relaxed) + window_) {
            if (!wait(lock)) return false;
        }
        held.block = block;
        held.log = block == first_.load(std::memory_order_relaxed) ? nullptr : &slot(block).log;
        return true;
    }

    // Before each photon of a logging block after its first: adds straight
    // in once the block became the first, or (waiting for that) once its log
    // is full. False when the run stops meanwhile.
    bool before_photon(Held& held) {
        if (held.log == nullptr) return true;
        if (first_.load(std::memory_order_acquire) != held.block) {
            if (held.log->size() < log_entries_) return true;
            std::unique_lock<std::mutex> lock(mutex_);
            while (first_.load(std::memory_order_relaxed) != held.block) {
                if (!wait(lock)) return false;
            }
        }
        apply(*held.log);
        held.log = nullptr;
        return true;
    }

    // Ends the held block, and puts in every completed block from the first on.
    void close(Held& held) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (held.log == nullptr) {
            first_.store(held.block + 1, std::memory_order_release);
        } else {
            slot(held.block).done = true;
        }
        held = Held{};
        if (!committing_) {
            committing_ = true;
            for (int64_t b = first_.load(std::memory_order_relaxed); slot(b).done; b = first_.load()) {
                lock.unlock();
                apply(slot(b).log);
                lock.lock();
                slot(b).done = false;
                first_.store(b + 1, std::memory_order_release);
            }
            committing_ = false;
        }
        if (waiting_ > 0) advanced_.notify_all();
    }

private:
    struct Slot {
        std::vector<PhotonTallyEntry> log;
        bool done = false;  // ran whole, its log waiting to go in
    };

    Slot& slot(int64_t block) { return slots_[static_cast<size_t>(block % window_)]; }

    static void apply(std::vector<PhotonTallyEntry>& log) {
        for (const PhotonTallyEntry& entry : log) *entry.at += entry.value;
        log.clear();
    }

    // Waits a little for the first block to move on; false when the run stops.
    bool wait(std::unique_lock<std::mutex>& lock) {
        if (run_stop_requested()) return false;
        ++waiting_;
        advanced_.wait_for(lock, std::chrono::milliseconds(1));
        --waiting_;
        return true;
    }

    const int64_t window_;
    const size_t log_entries_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable advanced_;
    int waiting_ = 0;
    bool committing_ = false;
    // The first block whose additions are not all in.
    std::atomic<int64_t> first_{0};
};

}  // namespace

void run_photon_chunks(int64_t num_photons, unsigned num_workers, const ProgressCallback& progress,
                       std::chrono::steady_clock::time_point start, const PhotonBody& body,
                       const PhotonClaims& claims) {
    const unsigned n = std::max(1u, num_workers);
    const int64_t block = std::clamp<int64_t>(claims.block, 1, kPhotonChunkSize);
    RunPlan run;
    run.items = std::max<int64_t>(num_photons, 0);
    run.stage_items = kPhotonChunkSize;
    run.stages = (run.items + kPhotonChunkSize - 1) / kPhotonChunkSize;
    run.workers = n;
    run.deal = n > 1 ? ItemDeal::claimed : ItemDeal::round_robin;
    run.block = block;
    run.on_failure = OnFailure::stop;
    run.stage_barrier = true;
    StageDone report;
    if (progress) {
        report = [&](int64_t, int64_t done) {
            progress(done, num_photons, static_cast<float>(milliseconds_since(start)));
        };
    }
    uint32_t status = 0;
    if (n == 1) {
        status = run_frame(run, [&](unsigned, int64_t photon) { return body(PhotonSeat{}, photon); }, report);
    } else {
        const int64_t window = std::max<int64_t>(claims.window, 1) * n;
        OrderedBlocks blocks(window, claims.log_bytes / static_cast<uint64_t>(window) / sizeof(PhotonTallyEntry));
        const int64_t chunk_blocks = (kPhotonChunkSize + block - 1) / block;
        // One per worker, on lines of their own.
        struct alignas(128) Seat {
            OrderedBlocks::Held held;
            bool stopped = false;
        };
        std::vector<Seat> seats(n);
        status = run_frame(
            run,
            [&](unsigned worker, int64_t photon) {
                Seat& seat = seats[worker];
                if (seat.stopped) return 0u;
                const int64_t chunk = photon / kPhotonChunkSize;
                const int64_t in_chunk = photon - chunk * kPhotonChunkSize;
                const bool opens = in_chunk % block == 0;
                const bool ready = opens ? blocks.open(chunk * chunk_blocks + in_chunk / block, seat.held)
                                         : blocks.before_photon(seat.held);
                if (!ready) {
                    seat.stopped = true;  // the run is ending
                    return 0u;
                }
                const uint32_t photon_status =
                    body(PhotonSeat{worker, static_cast<unsigned>(in_chunk % n), PhotonAdd(seat.held.log)}, photon);
                const int64_t chunk_end = std::min(run.items, (chunk + 1) * kPhotonChunkSize);
                if ((in_chunk + 1) % block == 0 || photon + 1 == chunk_end) blocks.close(seat.held);
                return photon_status;
            },
            report);
    }
    const uint32_t flags = transport_failure_flags(status);
    if (flags != 0) throw std::runtime_error(native_transport_error_message(flags));
}

}  // namespace orvik::embree
