/*
 * Emulates OptiX acceleration structures with Embree scenes in host memory. A build copies
 * triangles or instance records into a new scene and registers it under the address of the output
 * buffer, which also becomes the traversable handle. Instances find their children through that
 * registry, so triangle structures must be built before the instance structure that refers to
 * them. Freeing a buffer drops its entry, while shared ownership keeps the structure alive for
 * those who still hold it. Locks guard the registry and the creation of the Embree device.
 */
#include "backends/optix/emulation/accel.h"

#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "backends/optix/emulation/device_memory.h"
#include "backends/optix/emulation/held_across_forks.h"
#include "core/runtime/process_forks.h"

namespace orvik::emulation {
namespace {

std::mutex& device_mutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

RTCDevice embree_device() {
    // Never released: a daemon thread's run may use it as the process exits.
    // A forked child makes a device of its own, as the parent's may be in a
    // build of a thread that the child does not have, its locks held.
    static RTCDevice device = nullptr;
    static uint64_t generation = 0;
    // Set up before the lock is taken, so that a fork does not leave the child with a mutex held
    // by a thread it lacks.
    hold_across_forks<std::mutex, &device_mutex>();
    const std::lock_guard lock(device_mutex());
    if (device == nullptr || generation != fork_generation()) {
        // Embree returns null on failure; device then stays null and the next call tries again.
        device = rtcNewDevice(nullptr);
        generation = fork_generation();
    }
    return device;
}

// Keyed by output buffer address, which equals the handle. The values are shared so that a
// lookup's result survives the removal of its entry.
struct Registry {
    std::shared_mutex mutex;
    std::map<std::uintptr_t, std::shared_ptr<const Accel>> structures;
};

// Declared ahead because registry() needs it as a template argument while its body calls
// registry().
std::shared_mutex& registry_mutex();

Registry& registry() {
    // Never destroyed: a daemon thread's run may still use it while the
    // process exits.
    static Registry& r = *new Registry;
    hold_across_forks<std::shared_mutex, &registry_mutex>();
    return r;
}

std::shared_mutex& registry_mutex() { return registry().mutex; }

// Erasing an address without an entry does nothing, so buffers that hold no structure may be
// passed too.
void drop_accel(std::uintptr_t address) {
    std::unique_lock lock(registry().mutex);
    registry().structures.erase(address);
}

bool readable(CUdeviceptr address, size_t bytes) { return address != 0 && device_range_valid(address, bytes); }

// One triangle geometry from device buffers, copied so the build inputs may
// be freed after the build as OptiX allows.
OptixResult add_triangles(RTCScene scene, const OptixBuildInputTriangleArray& in) {
    if (in.vertexFormat != OPTIX_VERTEX_FORMAT_FLOAT3 || in.vertexBuffers == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    const unsigned vertex_stride = in.vertexStrideInBytes != 0 ? in.vertexStrideInBytes : 12;
    const unsigned index_stride = in.indexStrideInBytes != 0 ? in.indexStrideInBytes : 12;
    const bool indexed = in.indexFormat == OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    if (!indexed && in.indexFormat != OPTIX_INDICES_FORMAT_NONE) return OPTIX_ERROR_INVALID_VALUE;
    // Without indices each three vertices form a triangle and a remainder is ignored: 7 vertices
    // give 2 triangles.
    const unsigned triangles = indexed ? in.numIndexTriplets : in.numVertices / 3;
    if (in.numVertices == 0 || triangles == 0) return OPTIX_ERROR_INVALID_VALUE;
    const CUdeviceptr vertices = in.vertexBuffers[0];
    // The last vertex needs its 12 bytes but no padding: 3 vertices at stride 16 need 16 * 2 + 12
    // = 44 bytes. The zero test above keeps the count minus one from wrapping, and size_t keeps
    // the product from overflowing 32 bits.
    if (!readable(vertices, size_t{vertex_stride} * (in.numVertices - 1) + 12)) return OPTIX_ERROR_INVALID_VALUE;
    if (indexed && !readable(in.indexBuffer, size_t{index_stride} * (triangles - 1) + 12)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }

    RTCGeometry geometry = rtcNewGeometry(embree_device(), RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* v = static_cast<float*>(
        rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, in.numVertices));
    for (unsigned i = 0; i < in.numVertices; ++i) {
        std::memcpy(v + 3 * i, reinterpret_cast<const char*>(vertices) + size_t{vertex_stride} * i, 12);
    }
    auto* idx = static_cast<unsigned*>(
        rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, triangles));
    for (unsigned t = 0; t < triangles; ++t) {
        if (indexed) {
            std::memcpy(idx + 3 * t, reinterpret_cast<const char*>(in.indexBuffer) + size_t{index_stride} * t, 12);
            for (int k = 0; k < 3; ++k) {
                // Embree does not check indices itself, so one past the vertices would make it
                // read outside the buffer. The geometry is not attached yet and has to be released
                // here.
                if (idx[3 * t + k] >= in.numVertices) {
                    rtcReleaseGeometry(geometry);
                    return OPTIX_ERROR_INVALID_VALUE;
                }
            }
        } else {
            // Consecutive vertices: triangle 2 gets 6, 7 and 8.
            for (unsigned k = 0; k < 3; ++k) idx[3 * t + k] = 3 * t + k;
        }
    }
    // Every candidate passes the trace's filter: masks, any-hit programs.
    rtcSetGeometryEnableFilterFunctionFromArguments(geometry, true);
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    // The scene took its own reference when the geometry was attached, so this gives up just the
    // local one.
    rtcReleaseGeometry(geometry);
    return OPTIX_SUCCESS;
}

OptixResult add_instances(RTCScene scene, const OptixBuildInputInstanceArray& in, Accel& accel) {
    const unsigned stride = in.instanceStride != 0 ? in.instanceStride : sizeof(OptixInstance);
    // An empty instance list is accepted, unlike an empty triangle input, and yields a scene
    // without geometry.
    if (in.numInstances == 0) return OPTIX_SUCCESS;
    if (stride < sizeof(OptixInstance) || !readable(in.instances, size_t{stride} * in.numInstances)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    for (unsigned i = 0; i < in.numInstances; ++i) {
        OptixInstance record;
        std::memcpy(&record, reinterpret_cast<const char*>(in.instances) + size_t{stride} * i, sizeof record);
        std::shared_ptr<const Accel> child = find_accel(record.traversableHandle);
        // A child must be a registered triangle structure, so instancing is one level deep.
        // Failing midway leaves a partly filled scene, which the caller discards unregistered.
        if (child == nullptr || child->instances) return OPTIX_ERROR_INVALID_VALUE;
        RTCGeometry geometry = rtcNewGeometry(embree_device(), RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(geometry, child->scene);
        rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, record.transform);
        rtcCommitGeometry(geometry);
        // The explicit ID keeps Embree's geometry ID equal to the index in accel.records, as each
        // pass attaches one geometry and appends one record.
        rtcAttachGeometryByID(scene, geometry, i);
        rtcReleaseGeometry(geometry);
        AccelInstance out{};
        std::memcpy(out.transform, record.transform, sizeof out.transform);
        out.instance_id = record.instanceId;
        out.sbt_offset = record.sbtOffset;
        out.visibility_mask = record.visibilityMask;
        out.flags = record.flags;
        accel.records.push_back(out);
    }
    return OPTIX_SUCCESS;
}

}  // namespace

// Also runs for builds that failed before registration, which is how their scenes are freed.
Accel::~Accel() {
    if (scene != nullptr) rtcReleaseScene(scene);
}

OptixResult accel_compute_memory_usage(const OptixAccelBuildOptions* options, const OptixBuildInput* inputs,
                                       unsigned count, OptixAccelBufferSizes* sizes) {
    if (options == nullptr || inputs == nullptr || sizes == nullptr || count == 0) return OPTIX_ERROR_INVALID_VALUE;
    size_t items = 0;
    for (unsigned i = 0; i < count; ++i) {
        items += inputs[i].type == OPTIX_BUILD_INPUT_TYPE_INSTANCES ? inputs[i].instanceArray.numInstances
                                                                    : inputs[i].triangleArray.numIndexTriplets;
    }
    // The emulated structure lives in host memory; the buffers only have to exist.
    sizes->outputSizeInBytes = 256 + 16 * items;
    sizes->tempSizeInBytes = 256;
    sizes->tempUpdateSizeInBytes = 256;
    return OPTIX_SUCCESS;
}

// The first input decides the kind of structure, and the others must match it. An error returns
// before the registry is touched, so a structure already stored under the output address stays in
// place.
OptixResult accel_build(const OptixAccelBuildOptions* options, const OptixBuildInput* inputs, unsigned count,
                        CUdeviceptr temp, size_t temp_bytes, CUdeviceptr output, size_t output_bytes,
                        OptixTraversableHandle* handle) {
    if (options == nullptr || inputs == nullptr || handle == nullptr || count == 0) return OPTIX_ERROR_INVALID_VALUE;
    if (!readable(output, output_bytes) || !readable(temp, temp_bytes)) return OPTIX_ERROR_INVALID_VALUE;
    const bool instances = inputs[0].type == OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    // The old structure is merely checked for existence and kind. An update then builds a new
    // scene from the inputs like any other build and replaces the entry.
    if (options->operation == OPTIX_BUILD_OPERATION_UPDATE) {
        // A refit updates a structure already built in this buffer.
        std::shared_ptr<const Accel> previous = find_accel(output);
        if (previous == nullptr || previous->instances != instances) return OPTIX_ERROR_INVALID_VALUE;
    }
    // Installed before the first entry is stored, so a registered structure's buffer cannot be
    // freed unnoticed.
    static std::once_flag listener_once;
    std::call_once(listener_once, [] { set_free_listener(&drop_accel); });

    auto accel = std::make_shared<Accel>();
    accel->instances = instances;
    accel->scene = rtcNewScene(embree_device());
    // Robust, as OptiX's triangle test is watertight: a ray through an edge
    // or vertex that two triangles share hits one of them. The trace's
    // filter stands in for masks and any-hit programs.
    rtcSetSceneFlags(accel->scene,
                     static_cast<RTCSceneFlags>(RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_FILTER_FUNCTION_IN_ARGUMENTS));
    for (unsigned i = 0; i < count; ++i) {
        OptixResult result = OPTIX_ERROR_INVALID_VALUE;
        // Instances must come as a single input, since a second one would number its geometries
        // from 0 again. Mixed kinds match neither branch and keep the initial error.
        if (instances && inputs[i].type == OPTIX_BUILD_INPUT_TYPE_INSTANCES && count == 1) {
            result = add_instances(accel->scene, inputs[i].instanceArray, *accel);
        } else if (!instances && inputs[i].type == OPTIX_BUILD_INPUT_TYPE_TRIANGLES) {
            result = add_triangles(accel->scene, inputs[i].triangleArray);
        }
        if (result != OPTIX_SUCCESS) return result;
    }
    // Embree needs the commit after the last attachment and before tracing. It is done outside the
    // registry lock, so a long build does not hold up lookups.
    rtcCommitScene(accel->scene);
    {
        std::unique_lock lock(registry().mutex);
        // Replaces an earlier structure at this address; threads that already looked that one up
        // keep it alive.
        registry().structures[output] = std::move(accel);
    }
    *handle = output;
    return OPTIX_SUCCESS;
}

// Returns null for an unknown handle. The shared pointer is copied under the lock, so a free on
// another thread cannot destroy the structure while the caller uses it.
std::shared_ptr<const Accel> find_accel(OptixTraversableHandle handle) {
    std::shared_lock lock(registry().mutex);
    auto it = registry().structures.find(static_cast<std::uintptr_t>(handle));
    return it == registry().structures.end() ? nullptr : it->second;
}

}  // namespace orvik::emulation
