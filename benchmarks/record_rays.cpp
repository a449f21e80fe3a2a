// A ray recorder for the CPU benchmarks, loaded into a benchmark's process
// with LD_PRELOAD so that the module's own rtcIntersect1 / rtcOccluded1
// calls come here first (the module itself is unchanged). Each call is
// forwarded to the real function of the loaded libembree4; dormant that is
// all it does (one indirect call). Switched on from Python (ctypes), it
// counts the queries of each thread and, when asked, records every ray in
// the order its thread traced it, with the scene it was traced on and how
// it ended, so that raw_traversal can replay exactly those rays.

#include <embree4/rtcore.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

// The project builds with hidden visibility; these are the library's face.
#define ORVIK_EXPORT __attribute__((visibility("default")))

namespace {

using IntersectFn = void (*)(RTCScene, RTCRayHit*, RTCIntersectArguments*);
using OccludedFn = void (*)(RTCScene, RTCRay*, RTCOccludedArguments*);

enum Mode : int { kDormant = 0, kCount = 1, kRecord = 2 };

// Flags of a record.
enum RecordFlag : uint8_t {
    kRanFilter = 1,        // the query ran a filter of its arguments (the replay runs none)
    kThroughInstance = 2,  // a closest hit reached through an instance: the scene has two levels
};

// One traced ray, as the Python side reads it (numpy dtype in baseline.py).
struct Record {
    float ray[8];    // origin, direction, tnear, tfar as passed in
    float result;    // closest: the hit distance, +inf for a miss; occluded: -inf if blocked, else +inf
    uint8_t kind;    // 0 closest, 1 occluded
    uint8_t flags;   // kRanFilter, kThroughInstance
    uint16_t scene;  // index of the RTCScene, in the order first met since switched on
};
static_assert(sizeof(Record) == 40);

struct ThreadLog {
    uint64_t closest = 0, occluded = 0;
    std::vector<Record> records;
    RTCScene last_scene = nullptr;
    uint16_t last_index = 0;
};

std::atomic<int> mode{kDormant};
std::atomic<IntersectFn> real_intersect{nullptr};
std::atomic<OccludedFn> real_occluded{nullptr};

// Logs outlive their threads (the kernels' workers end with each call), so
// they are owned here and only emptied when recording restarts.
std::mutex registry_mutex;
std::vector<std::unique_ptr<ThreadLog>>& registry() {
    static auto* logs = new std::vector<std::unique_ptr<ThreadLog>>();
    return *logs;
}
std::vector<RTCScene>& scenes() {
    static auto* known = new std::vector<RTCScene>();
    return *known;
}
thread_local ThreadLog* this_thread_log = nullptr;

ThreadLog& thread_log() {
    if (this_thread_log == nullptr) {
        const std::lock_guard<std::mutex> lock(registry_mutex);
        registry().push_back(std::make_unique<ThreadLog>());
        this_thread_log = registry().back().get();
    }
    return *this_thread_log;
}

uint16_t scene_index(ThreadLog& log, RTCScene scene) {
    if (scene == log.last_scene) return log.last_index;
    const std::lock_guard<std::mutex> lock(registry_mutex);
    std::vector<RTCScene>& known = scenes();
    size_t i = 0;
    while (i < known.size() && known[i] != scene) ++i;
    if (i == known.size()) known.push_back(scene);
    log.last_scene = scene;
    log.last_index = static_cast<uint16_t>(i);
    return log.last_index;
}

// The real function of the libembree4 the module loaded, found when first
// needed (the preload comes before the module and Embree are loaded).
template <class Fn>
Fn real(std::atomic<Fn>& slot, const char* name) {
    Fn fn = slot.load(std::memory_order_acquire);
    if (fn != nullptr) return fn;
    void* library = dlopen("libembree4.so.4", RTLD_NOW | RTLD_NOLOAD);
    void* symbol = library != nullptr ? dlsym(library, name) : nullptr;
    if (symbol == nullptr) {
        std::fprintf(stderr, "record_rays: cannot find %s in the loaded libembree4.so.4\n", name);
        std::abort();
    }
    fn = reinterpret_cast<Fn>(symbol);
    slot.store(fn, std::memory_order_release);
    return fn;
}

void record(const RTCRay& ray, float result, uint8_t kind, uint8_t flags, RTCScene scene) {
    ThreadLog& log = thread_log();
    (kind == 0 ? log.closest : log.occluded) += 1;
    if (mode.load(std::memory_order_relaxed) != kRecord) return;
    Record r{{ray.org_x, ray.org_y, ray.org_z, ray.dir_x, ray.dir_y, ray.dir_z, ray.tnear, ray.tfar},
             result,
             kind,
             flags,
             scene_index(log, scene)};
    log.records.push_back(r);
}

}  // namespace

extern "C" {

ORVIK_EXPORT void rtcIntersect1(RTCScene scene, RTCRayHit* rayhit, RTCIntersectArguments* args) {
    const IntersectFn forward = real(real_intersect, "rtcIntersect1");
    if (mode.load(std::memory_order_relaxed) == kDormant) return forward(scene, rayhit, args);
    const RTCRay ray = rayhit->ray;
    forward(scene, rayhit, args);
    const bool hit = rayhit->hit.geomID != RTC_INVALID_GEOMETRY_ID;
    const bool filter = args != nullptr && args->filter != nullptr;
    const bool instanced = hit && rayhit->hit.instID[0] != RTC_INVALID_GEOMETRY_ID;
    record(ray, hit ? rayhit->ray.tfar : INFINITY, 0,
           static_cast<uint8_t>((filter ? kRanFilter : 0) | (instanced ? kThroughInstance : 0)), scene);
}

ORVIK_EXPORT void rtcOccluded1(RTCScene scene, RTCRay* ray, RTCOccludedArguments* args) {
    const OccludedFn forward = real(real_occluded, "rtcOccluded1");
    if (mode.load(std::memory_order_relaxed) == kDormant) return forward(scene, ray, args);
    const RTCRay in = *ray;
    forward(scene, ray, args);
    const bool filter = args != nullptr && args->filter != nullptr;
    record(in, ray->tfar < 0.0f ? -INFINITY : INFINITY, 1, filter ? kRanFilter : 0, scene);
}

// Switches the recorder: 0 dormant, 1 counting, 2 counting and recording.
// Switching it on empties the counts and records of the previous run; call
// it only while no query runs.
ORVIK_EXPORT void orvik_record_rays(int new_mode) {
    if (new_mode != kDormant) {
        const std::lock_guard<std::mutex> lock(registry_mutex);
        for (auto& log : registry()) {
            log->closest = log->occluded = 0;
            std::vector<Record>().swap(log->records);
            log->last_scene = nullptr;
        }
        scenes().clear();
    }
    mode.store(new_mode, std::memory_order_seq_cst);
}

// Writes the closest and the occluded query counts of every thread since
// switched on.
ORVIK_EXPORT void orvik_recorded_counts(uint64_t* closest, uint64_t* occluded) {
    const std::lock_guard<std::mutex> lock(registry_mutex);
    *closest = *occluded = 0;
    for (const auto& log : registry()) {
        *closest += log->closest;
        *occluded += log->occluded;
    }
}

// Number of records held.
ORVIK_EXPORT uint64_t orvik_recorded_size() {
    const std::lock_guard<std::mutex> lock(registry_mutex);
    uint64_t n = 0;
    for (const auto& log : registry()) n += log->records.size();
    return n;
}

// Copies up to `capacity` records into `out` (each thread's in its order,
// thread after thread as they first traced) and frees them; returns the count.
ORVIK_EXPORT uint64_t orvik_take_records(Record* out, uint64_t capacity) {
    const std::lock_guard<std::mutex> lock(registry_mutex);
    uint64_t n = 0;
    for (auto& log : registry()) {
        const uint64_t take = std::min<uint64_t>(log->records.size(), capacity - n);
        if (take > 0) std::memcpy(out + n, log->records.data(), take * sizeof(Record));
        n += take;
        std::vector<Record>().swap(log->records);
    }
    return n;
}
}
