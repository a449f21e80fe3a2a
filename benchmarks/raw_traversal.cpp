// Raw Embree traversal of the rays a Python benchmark wrote: the ceiling a
// kernel's path segments per second are measured against.
//
// usage: raw_traversal RAYS_FILE THREADS... [--non-robust] [--structured] [--no-check]
//                      [--benchmark_format=json ...]
//
// The file (little-endian) holds "ORVKRAYS", uint32 version (1, 2 or 3),
// uint32 triangle count, 9 floats per world triangle, in version 3 one
// uint32 per triangle, the instance it belongs to, then uint32 batch count,
// then per batch: uint32 name length, the name, uint32 kind (0 closest hit,
// 1 occluded, 2 mixed; mixed from version 2), uint32 ray count and 8 floats
// per ray (origin, direction, tnear, tfar). A mixed batch, the rays a kernel
// traced in the order it traced them, then holds one byte per ray (0 closest
// hit, 1 occluded) and one float per ray, how the kernel's query ended (the
// hit distance or +inf for a closest-hit query, -inf if blocked or +inf for
// an occlusion query); before timing (unless --no-check), each mixed batch
// is traced once and the rays that end otherwise here are counted on
// standard error ("check NAME: D of N"), which shows whether the triangles
// and the rays are in one frame. Every batch is traced on one flat scene of
// the triangles, once per thread count, with plain rtcIntersect1 /
// rtcOccluded1 and nothing else; on N threads each thread traces a
// contiguous share of the batch, in its order. The scene is robust, as the
// modules build theirs, so that a ray through an edge shared by two
// triangles hits one of them; --non-robust also traces each batch, as
// "NAME:non-robust", on the same triangles built without the flag, so that
// one run gives what watertight intersection costs. --structured also
// traces each batch, as "NAME:structured", on the two levels the modules
// build: a robust scene of each instance's triangles, each instanced into a
// robust top-level scene (identity transforms: the triangles are already in
// the world), so that one run gives what the two levels cost against flat.
// An instance of a mesh another instance shares gets its own bottom level
// here; the modules' rays pass one instance transform either way.

#include <benchmark/benchmark.h>
#include <embree4/rtcore.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

enum Kind : std::uint32_t { kClosest = 0, kOccluded = 1, kMixed = 2 };

struct Batch {
    std::string name;
    std::uint32_t kind = kClosest;
    std::vector<float> rays;            // 8 per ray
    std::vector<std::uint8_t> occluded;  // mixed: per ray, 1 for an occlusion query
    std::vector<float> recorded;        // mixed: per ray, how the kernel's query ended

    std::size_t count() const { return rays.size() / 8; }
};

struct RayFile {
    std::vector<float> triangles;        // 9 per triangle
    std::vector<std::uint32_t> instances;  // per triangle; all 0 before version 3
    std::vector<Batch> batches;
};

template <class T>
T read_value(std::ifstream& in) {
    T value{};
    if (!in.read(reinterpret_cast<char*>(&value), sizeof(T))) throw std::runtime_error("truncated ray file");
    return value;
}

void read_floats(std::ifstream& in, std::vector<float>& out, std::size_t n) {
    out.resize(n);
    if (!in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n * sizeof(float))))
        throw std::runtime_error("truncated ray file");
}

RayFile load(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    char magic[8];
    if (!in.read(magic, 8) || std::string(magic, 8) != "ORVKRAYS")
        throw std::runtime_error(std::string(path) + " is not a ray file");
    const auto version = read_value<std::uint32_t>(in);
    if (version < 1 || version > 3)
        throw std::runtime_error(std::string(path) + " is a ray file of unknown version " + std::to_string(version));
    RayFile file;
    const std::size_t triangles = read_value<std::uint32_t>(in);
    read_floats(in, file.triangles, 9 * triangles);
    file.instances.assign(triangles, 0);
    if (version >= 3 && !in.read(reinterpret_cast<char*>(file.instances.data()),
                                 static_cast<std::streamsize>(triangles * sizeof(std::uint32_t))))
        throw std::runtime_error("truncated ray file");
    const auto batches = read_value<std::uint32_t>(in);
    for (std::uint32_t b = 0; b < batches; ++b) {
        Batch batch;
        batch.name.resize(read_value<std::uint32_t>(in));
        if (!in.read(batch.name.data(), static_cast<std::streamsize>(batch.name.size())))
            throw std::runtime_error("truncated ray file");
        batch.kind = read_value<std::uint32_t>(in);
        if (batch.kind > (version == 1 ? kOccluded : kMixed))
            throw std::runtime_error("batch " + batch.name + " has unknown kind " + std::to_string(batch.kind));
        const std::size_t n = read_value<std::uint32_t>(in);
        read_floats(in, batch.rays, 8 * n);
        if (batch.kind == kMixed) {
            batch.occluded.resize(n);
            if (!in.read(reinterpret_cast<char*>(batch.occluded.data()), static_cast<std::streamsize>(n)))
                throw std::runtime_error("truncated ray file");
            read_floats(in, batch.recorded, n);
        }
        file.batches.push_back(std::move(batch));
    }
    return file;
}

// One triangle geometry of unshared vertices.
RTCScene build_scene(RTCDevice device, const std::vector<float>& triangles, RTCSceneFlags flags) {
    const std::size_t n = triangles.size() / 9;
    RTCScene scene = rtcNewScene(device);
    rtcSetSceneFlags(scene, flags);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* vertices = static_cast<float*>(
        rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 3 * n));
    auto* indices = static_cast<std::uint32_t*>(
        rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(std::uint32_t), n));
    std::copy(triangles.begin(), triangles.begin() + static_cast<std::ptrdiff_t>(9 * n), vertices);
    for (std::size_t i = 0; i < 3 * n; ++i) indices[i] = static_cast<std::uint32_t>(i);
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
    return scene;
}

// The modules' two levels: a robust scene per instance (into `bottoms`, to
// release after the top) under a robust top level, in instance order.
RTCScene build_structured_scene(RTCDevice device, const RayFile& file, std::vector<RTCScene>& bottoms) {
    std::map<std::uint32_t, std::vector<float>> instances;
    for (std::size_t t = 0; t < file.instances.size(); ++t) {
        std::vector<float>& triangles = instances[file.instances[t]];
        triangles.insert(triangles.end(), file.triangles.begin() + static_cast<std::ptrdiff_t>(9 * t),
                         file.triangles.begin() + static_cast<std::ptrdiff_t>(9 * t + 9));
    }
    static constexpr float kIdentity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    RTCScene top = rtcNewScene(device);
    rtcSetSceneFlags(top, RTC_SCENE_FLAG_ROBUST);
    for (const auto& [index, triangles] : instances) {
        RTCScene bottom = bottoms.emplace_back(build_scene(device, triangles, RTC_SCENE_FLAG_ROBUST));
        RTCGeometry instance = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(instance, bottom);
        rtcSetGeometryTransform(instance, 0, RTC_FORMAT_FLOAT3X4_COLUMN_MAJOR, kIdentity);
        rtcCommitGeometry(instance);
        rtcAttachGeometry(top, instance);
        rtcReleaseGeometry(instance);
    }
    rtcCommitScene(top);
    return top;
}

RTCRay make_ray(const float* r) {
    RTCRay ray{};
    ray.org_x = r[0];
    ray.org_y = r[1];
    ray.org_z = r[2];
    ray.dir_x = r[3];
    ray.dir_y = r[4];
    ray.dir_z = r[5];
    ray.tnear = r[6];
    ray.tfar = r[7];
    ray.mask = 0xFFFFFFFFu;
    return ray;
}

bool is_occluded(const Batch& batch, std::size_t i) {
    return batch.kind == kMixed ? batch.occluded[i] != 0 : batch.kind == kOccluded;
}

// How ray i of the batch ends: as the recorder writes it (see the file).
float trace_one(RTCScene scene, const Batch& batch, std::size_t i) {
    const float* r = &batch.rays[8 * i];
    if (is_occluded(batch, i)) {
        RTCRay ray = make_ray(r);
        rtcOccluded1(scene, &ray);
        return ray.tfar < 0.0f ? -INFINITY : INFINITY;
    }
    RTCRayHit rayhit{};
    rayhit.ray = make_ray(r);
    rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &rayhit);
    return rayhit.hit.geomID != RTC_INVALID_GEOMETRY_ID ? rayhit.ray.tfar : INFINITY;
}

// Rays of a mixed batch that end otherwise than recorded: another outcome,
// or a hit distance off by more than rounding of another traversal.
std::size_t disagreements(RTCScene scene, const Batch& batch) {
    std::size_t differ = 0;
    for (std::size_t i = 0; i < batch.count(); ++i) {
        const float here = trace_one(scene, batch, i), there = batch.recorded[i];
        if (std::isinf(here) || std::isinf(there)) {
            differ += here != there;
        } else {
            differ += std::fabs(here - there) > 1e-4f * std::fmax(1.0f, std::fabs(there));
        }
    }
    return differ;
}

// Each benchmark thread traces its own contiguous share of the batch.
void trace(benchmark::State& state, RTCScene scene, const Batch* batch) {
    const std::size_t n = batch->count();
    const auto threads = static_cast<std::size_t>(state.threads());
    const auto index = static_cast<std::size_t>(state.thread_index());
    const std::size_t begin = n * index / threads, end = n * (index + 1) / threads;
    std::size_t hits = 0;
    for (auto _ : state) {
        for (std::size_t i = begin; i < end; ++i) hits += trace_one(scene, *batch, i) < INFINITY;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (end - begin)));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bool non_robust = false, structured = false, check = true;
    int kept = 1;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--non-robust") {
            non_robust = true;
        } else if (arg == "--structured") {
            structured = true;
        } else if (arg == "--no-check") {
            check = false;
        } else {
            argv[kept++] = argv[a];
        }
    }
    argc = kept;
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s RAYS_FILE THREADS... [--non-robust] [--structured] [--no-check] [benchmark flags]\n",
                     argv[0]);
        return 2;
    }
    RayFile file;
    try {
        file = load(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "raw_traversal: %s\n", e.what());
        return 1;
    }
    RTCDevice device = rtcNewDevice(nullptr);
    RTCScene scene = build_scene(device, file.triangles, RTC_SCENE_FLAG_ROBUST);
    RTCScene non_robust_scene = non_robust ? build_scene(device, file.triangles, RTC_SCENE_FLAG_NONE) : nullptr;
    std::vector<RTCScene> bottoms;
    RTCScene structured_scene = structured ? build_structured_scene(device, file, bottoms) : nullptr;
    for (const Batch& batch : file.batches) {
        if (!check || batch.kind != kMixed) continue;
        std::fprintf(stderr, "check %s: %zu of %zu\n", batch.name.c_str(), disagreements(scene, batch), batch.count());
        if (structured_scene == nullptr) continue;
        std::fprintf(stderr, "check %s:structured: %zu of %zu\n", batch.name.c_str(),
                     disagreements(structured_scene, batch), batch.count());
    }
    for (int a = 2; a < argc; ++a) {
        const int threads = std::atoi(argv[a]);
        if (threads < 1) {
            std::fprintf(stderr, "raw_traversal: thread count %s is not positive\n", argv[a]);
            return 2;
        }
        for (std::size_t b = 0; b < file.batches.size(); ++b) {
            const Batch* batch = &file.batches[b];
            benchmark::RegisterBenchmark(batch->name, trace, scene, batch)
                ->Threads(threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            for (const auto& [suffix, other] :
                 {std::pair{":non-robust", non_robust_scene}, std::pair{":structured", structured_scene}}) {
                if (other == nullptr) continue;
                benchmark::RegisterBenchmark(batch->name + suffix, trace, other, batch)
                    ->Threads(threads)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (non_robust_scene != nullptr) rtcReleaseScene(non_robust_scene);
    if (structured_scene != nullptr) rtcReleaseScene(structured_scene);
    for (RTCScene bottom : bottoms) rtcReleaseScene(bottom);
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
    return 0;
}
