// The hit-expansion twin against expand_hit and make_hit_context: random
// hits on a bumpy grid with texture coordinates, a tetrahedron without them
// and a quad whose normals are taken for face normals, under identity,
// sheared, mirrored and rotated instances, read through the device's mesh
// and instance records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/shading/expand_hit.h"
#include "core/shading/pcg32.h"
#include "core/shading/shading_context.h"
#include "backends/vulkan/scene/instance_records.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/shaders/shared/optical_records.h"
#include "tests/backends/vulkan/twins/hit_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

// The arrays are flat and index-aligned: three floats a vertex in vertices and normals, two in
// texcoords, three indices a triangle. The tests divide sizes by these strides and read normals at
// the vertex index unchecked, so each vertex needs its normal, and its texture coordinate if there
// are any.
struct Mesh {
    std::vector<float> vertices;
    std::vector<float> normals;
    std::vector<float> texcoords;  // empty: none
    std::vector<int32_t> indices;
    int32_t material_id;
    // The default lets the grid and the tetrahedron leave the flag out of their braces, so it has
    // to stay the last member.
    bool face_normals = false;
};

// A 3 x 3 grid with a bump, normals and texture coordinates; a tetrahedron
// with normals only; a quad marked as having face normals, though they lean,
// so that a twin that still read them would shade otherwise.
std::vector<Mesh> meshes() {
    Mesh grid{{}, {}, {}, {}, 4};
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            // Vertex (x, y) gets index 3 * y + x, so the raised centre is vertex 4. Six of the
            // eight triangles touch it and tilt; only the first and the last stay flat.
            grid.vertices.insert(grid.vertices.end(), {float(x), float(y), x == 1 && y == 1 ? 0.5f : 0.0f});
            // These normals are not derived from the bump. They change from vertex to vertex, so a
            // wrong barycentric weight changes the interpolated normal, and they differ from the
            // face normals.
            const Vec3f n = normalize(Vec3f{0.2f * float(x - 1), -0.1f * float(y - 1), 1.0f});
            grid.normals.insert(grid.normals.end(), {n.x, n.y, n.z});
            // The second coordinate depends on both x and y, which keeps the two texture gradients
            // from being perpendicular; the corner (2, 2) gets (1.0, 0.7).
            grid.texcoords.insert(grid.texcoords.end(), {0.5f * float(x), 0.25f * float(y) + 0.1f * float(x)});
        }
    }
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            // Lower left corner of the cell. Cell (1, 1) has a = 4 and gives triangles 4, 5, 7 and
            // 5, 8, 7, both counterclockwise from +z, so their cross products point up.
            const int a = 3 * y + x;
            grid.indices.insert(grid.indices.end(), {a, a + 1, a + 3, a + 1, a + 4, a + 3});
        }
    }
    // The faces are wound so that their cross products point outwards: 0, 2, 1 gives -z and 1, 2,
    // 3 gives (1, 1, 1).
    Mesh tetra{{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},
               {-0.577f, -0.577f, -0.577f, 1, 0, 0, 0, 1, 0, 0, 0, 1},
               {},
               {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3},
               9};
    // Both triangles lie in z = 0 and face +z, while the third vertex normal points to -z, so
    // interpolated normals would stray far from the face normal.
    Mesh quad{{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0},
              {0.6f, 0, 0.8f, 0, 0.6f, 0.8f, 0, 0, -1, 0.6f, 0, 0.8f},
              {},
              {0, 1, 2, 1, 3, 2},
              11,
              true};
    // The position in this list is the mesh_id that kInstances uses; a new order would give the
    // instances other meshes.
    return {grid, tetra, quad};
}

// The transform is a 3 x 4 matrix stored row by row, with the translation in elements 3, 7 and 11.
// The mesh_id indexes the list from meshes().
struct Instance {
    float transform[12];
    int32_t mesh_id;
};

// Identity, sheared with unequal scales, mirrored, rotated and moved, a
// sheared tetrahedron and a sheared quad far from the rest.
const Instance kInstances[] = {
    {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 0},           {{2.0f, 0.7f, 0, 1, 0, 0.5f, 0.3f, -2, 0.4f, 0, 3.0f, 5}, 0},
    {{-1, 0, 0, 3, 0, 1, 0, 0, 0, 0, 1, 0}, 1},          {{0, -1, 0, 10, 1, 0, 0, 20, 0, 0, 1, -3}, 1},
    {{1, 1.5f, 0, 0, 0, 1, 0, 0, 0, -0.8f, 0.5f, 1}, 1}, {{2.0f, 0.7f, 0, 40, 0, 0.5f, 0.3f, 40, 0.4f, 0, 3.0f, 5}, 2},
};
// Has to equal the number of entries in kInstances. It doubles as the first index past the end,
// which some cases below use on purpose.
constexpr int32_t kInstanceCount = 6;

// The tables the ray-query programs read after the acceleration structure:
// positions, normals, texture coordinates, triangles, mesh records, instance
// records, instance primitive offsets.
std::vector<std::vector<uint8_t>> device_scene_bytes(const OpticalGeometryRecords& packed) {
    // The order decides which binding each table gets. All of them are plain bytes here, so the
    // compiler would not notice a swap.
    return {table_bytes(packed.positions),
            table_bytes(packed.normals),
            table_bytes(packed.texcoords),
            table_bytes(packed.triangles),
            table_bytes(packed.meshes),
            table_bytes(packed.instances),
            table_bytes(packed.instance_primitive_offsets)};
}

TEST_F(TwinTest, HitExpansionOverTheDeviceRecordsMatchesTheHost) {
    // The mesh tables below hold bare pointers into these vectors, so this list has to outlive
    // them and stay unmodified.
    const std::vector<Mesh> host_meshes = meshes();
    // The host's tables.
    std::vector<MeshTable> mesh_tables;
    for (const Mesh& m : host_meshes) {
        // A null pointer, not an empty array, marks a mesh without texture coordinates. The counts
        // come from the strides: the grid's 27 floats make 9 vertices and its 24 indices make 8
        // triangles.
        mesh_tables.push_back({m.vertices.data(), m.normals.data(), m.texcoords.empty() ? nullptr : m.texcoords.data(),
                               m.indices.data(), static_cast<int32_t>(m.vertices.size() / 3),
                               static_cast<int32_t>(m.indices.size() / 3), m.material_id, m.face_normals});
    }
    std::vector<InstanceRecord> instance_tables;
    int32_t primitives = 0;
    for (const Instance& inst : kInstances) {
        InstanceRecord r;
        for (int k = 0; k < 12; ++k) r.transform[k] = inst.transform[k];
        r.mesh_id = inst.mesh_id;
        r.material_id = host_meshes[inst.mesh_id].material_id;
        // A running sum of the triangles of the instances before this one. With 8, 8, 4, 4, 4 and
        // 2 triangles the offsets are 0, 8, 16, 20, 24 and 28.
        r.first_primitive = primitives;
        primitives += mesh_tables[inst.mesh_id].triangle_count;
        instance_tables.push_back(r);
    }
    const HitTables tables{mesh_tables.data(), static_cast<int32_t>(mesh_tables.size()), instance_tables.data(),
                           kInstanceCount};
    // Packed from the same tables the host reads, so both sides expand hits over one scene.
    const std::vector<std::vector<uint8_t>> device_scene =
        device_scene_bytes(pack_optical_geometry(mesh_tables, instance_tables));
    std::vector<HitCase> cases;
    Pcg32 draw;
    draw.seed(1000, 1);
    for (int k = 0; k < 1000; ++k) {
        HitCase c{};
        // Mostly hits of instances; a few that name no instance of the tables.
        const int32_t instance = k % 97 == 0 ? -1 : k % 89 == 0 ? kInstanceCount : k % kInstanceCount;
        // A case with an index out of range, such as k = 97 (-1) or k = 89 (6), borrows the
        // geometry of instance 0 so that nothing is read out of bounds here; c.instance still
        // carries the bad index.
        const Instance& inst = kInstances[instance >= 0 && instance < kInstanceCount ? instance : 0];
        for (int r = 0; r < 3; ++r) {
            // Each row keeps its translation in the fourth component.
            c.rows[r] = {inst.transform[4 * r], inst.transform[4 * r + 1], inst.transform[4 * r + 2],
                         inst.transform[4 * r + 3]};
        }
        const Mesh& mesh = host_meshes[inst.mesh_id];
        const int32_t triangle_count = static_cast<int32_t>(mesh.indices.size() / 3);
        c.primitive = static_cast<int32_t>(draw.next_u32() % static_cast<uint32_t>(triangle_count));
        c.instance = instance;
        const float a = draw.next_float();
        const float b = draw.next_float();
        // Folds the unit square onto the triangle so that u + v never passes 1 beyond rounding: a
        // = 0.7 and b = 0.6 become u = 0.3 and v = 0.4.
        c.u = a + b > 1.0f ? 1.0f - a : a;
        c.v = a + b > 1.0f ? 1.0f - b : b;
        const int32_t* tri = mesh.indices.data() + 3 * c.primitive;
        const Vec3f p0 = load_vec3(mesh.vertices.data() + 3 * tri[0]);
        const Vec3f p1 = load_vec3(mesh.vertices.data() + 3 * tri[1]);
        const Vec3f p2 = load_vec3(mesh.vertices.data() + 3 * tri[2]);
        // The normal is in object space and not normalised; its length is twice the triangle's
        // area. Every 53rd case passes a zero vector instead, to compare how both sides treat a
        // degenerate normal.
        c.ng = v4(k % 53 == 0 ? Vec3f{0, 0, 0} : cross(p1 - p0, p2 - p0));
        // The ray is drawn independently of the triangle, so origin + t * direction need not lie
        // on it. That is enough here, since both sides get the same numbers and no tracing takes
        // place.
        c.origin = v4(Vec3f{20.0f * draw.next_float() - 10.0f, 20.0f * draw.next_float() - 10.0f,
                            20.0f * draw.next_float() - 10.0f});
        c.direction = v4(unit_vector(draw.next_float(), draw.next_float()));
        c.t = 30.0f * draw.next_float();
        // Two cases in three have no pull-back; the others take 0 to 0.006, for example 0.002 at k
        // = 9.
        c.pull_back = k % 3 ? 0.0f : 1e-3f * static_cast<float>(k % 7);
        c.instance_count = kInstanceCount;
        // The band and its wavelength move together: k = 6 gives band 2 and 420 nm.
        c.band = k % 4;
        c.band_wavelength_nm = 400.0f + 10.0f * static_cast<float>(k % 4);
        // The footprint values stay nonzero even when the flag is 0, so a difference in how the
        // two sides treat the flag can show.
        c.footprint_valid = k % 2;
        c.footprint_xy = {0.1f, -0.2f, 0.3f, 0.4f};
        cases.push_back(c);
    }
    const std::vector<HitResult> device =
        run_twin<HitResult>(*context, twin_program("twin_expand_hit"), cases, device_scene);
    TwinComparison cmp;
    // Normals and gradients go through cross products and a normalisation;
    // gradients divide by a Gram determinant: 1e-5, the bound of the
    // comparison with the host's closest-hit query.
    const FloatBound bound{16, 1e-5f, 1e-5f};
    for (size_t i = 0; i < cases.size(); ++i) {
        const HitCase& c = cases[i];
        const HitResult& d = device[i];
        PreliminaryHit p;
        p.t = c.t;
        p.primitive = c.primitive;
        p.instance = c.instance;
        p.u = c.u;
        p.v = c.v;
        p.ng[0] = c.ng.x;
        p.ng[1] = c.ng.y;
        p.ng[2] = c.ng.z;
        // Not const, because the footprint is written into it further down.
        ClosestHit h = expand_hit(tables, p, v3(c.origin), v3(c.direction), c.pull_back);
        const struct {
            const char* name;
            glsl::vec4 device;
            const float* host;
        } vectors[] = {{"position", d.position, h.position},
                       {"shading normal", d.shading_normal, h.shading_normal},
                       {"geometric normal", d.geometric_normal, h.geometric_normal},
                       {"du", d.du, h.du},
                       {"dv", d.dv, h.dv}};
        for (const auto& v : vectors) {
            cmp.close(v.name, i, v.device.x, v.host[0], bound);
            cmp.close(v.name, i, v.device.y, v.host[1], bound);
            cmp.close(v.name, i, v.device.z, v.host[2], bound);
        }
        cmp.close("u", i, d.uv.x, h.uv[0], bound);
        cmp.close("v", i, d.uv.y, h.uv[1], bound);
        cmp.close("t", i, d.t, h.t);
        cmp.exact("material_id", i, d.material_id, h.material_id);
        cmp.exact("primitive_id", i, d.primitive_id, h.primitive_id);
        cmp.exact("global_primitive_id", i, d.global_primitive_id, h.global_primitive_id);
        cmp.exact("instance_index", i, d.instance_index, h.instance_index);
        cmp.exact("hit", i, d.hit, uint32_t{h.hit});
        cmp.exact("back_face", i, d.back_face, uint32_t{h.back_face});
        cmp.exact("has_uv", i, d.has_uv, uint32_t{h.has_uv});
        // A preliminary hit carries no footprint here, so the case's values are set on the
        // expanded hit. This has to come before make_hit_context, which takes them from there.
        h.footprint_valid = static_cast<uint8_t>(c.footprint_valid);
        const float footprint[4] = {c.footprint_xy.x, c.footprint_xy.y, c.footprint_xy.z, c.footprint_xy.w};
        for (int k = 0; k < 4; ++k) h.footprint_xy[k] = footprint[k];
        const ShadingContext ctx = make_hit_context(h, c.band, c.band_wavelength_nm);
        // The order has to follow context_footprint in the device's result: the four texture
        // derivatives first, then the four surface components.
        const float host_footprint[8] = {ctx.dudx,
                                         ctx.dvdx,
                                         ctx.dudy,
                                         ctx.dvdy,
                                         ctx.footprint_xy[0],
                                         ctx.footprint_xy[1],
                                         ctx.footprint_xy[2],
                                         ctx.footprint_xy[3]};
        for (int k = 0; k < 8; ++k) cmp.close("context footprint", i, d.context_footprint[k], host_footprint[k], bound);
        cmp.exact("context band", i, d.context_band, ctx.band);
        cmp.bits("context wavelength", i, d.context_wavelength, ctx.band_wavelength_nm);
        cmp.exact("context back face", i, d.context_back_face, uint32_t{ctx.back_face});
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

// Every word of the three records carries its own index, so a field read
// from the wrong offset shows.
TEST_F(TwinTest, TheOpticalSceneRecordsReadAlikeInGlsl) {
    struct OpticalRecords {
        OpticalMeshRecord mesh;
        OpticalInstanceRecord instance;
        BackwardOpticalMaterialRecord material;
    };
    struct OpticalRecordWords {
        uint32_t words[36];
    };
    // 36 words of 4 bytes. If a record grew or gained padding, the memcpy below would no longer
    // fill the struct exactly, so the build stops here.
    static_assert(sizeof(OpticalRecords) == 144);
    OpticalRecords records;
    uint32_t w[36];
    // The high byte keeps word 0 apart from cleared memory. Read as floats, these patterns are
    // tiny but normal numbers, so flushing of denormals leaves them alone.
    for (uint32_t k = 0; k < 36; ++k) w[k] = 0x01000000u + k;
    std::memcpy(&records, w, sizeof w);
    const std::vector<OpticalRecordWords> device =
        run_twin<OpticalRecordWords>(*context, twin_program("twin_optical_records"), std::vector{records});
    EXPECT_THAT(device[0].words, ::testing::ElementsAreArray(w));
}

// The device's own query: rays traced with a ray query against the scene
// manager's top level and expanded over the device records give the hits of
// the scene manager's closest-hit query, which expands on the host.
TEST_F(TwinTest, RayQueryHitsExpandAsTheClosestHitQueryDoes) {
    const std::vector<Mesh> host_meshes = meshes();
    VulkanSceneManager scene(context.get(), kTraceShader);
    for (const Mesh& m : host_meshes) {
        std::vector<Float3> vertices, normals;
        std::vector<Int3> indices;
        std::vector<Float2> texcoords;
        for (size_t k = 0; k < m.vertices.size() / 3; ++k) {
            vertices.push_back({m.vertices[3 * k], m.vertices[3 * k + 1], m.vertices[3 * k + 2]});
            normals.push_back({m.normals[3 * k], m.normals[3 * k + 1], m.normals[3 * k + 2]});
            // Stays empty for the tetrahedron and the quad, the scene manager's counterpart of the
            // null pointer in the host tables.
            if (!m.texcoords.empty()) texcoords.push_back({m.texcoords[2 * k], m.texcoords[2 * k + 1]});
        }
        for (size_t k = 0; k < m.indices.size() / 3; ++k) {
            indices.push_back({m.indices[3 * k], m.indices[3 * k + 1], m.indices[3 * k + 2]});
        }
        // Meshes go in by their order in meshes(), because the instances added below refer to them
        // by that index.
        scene.add_mesh(std::move(vertices), std::move(normals), std::move(indices), m.material_id,
                       std::move(texcoords));
    }
    for (const Instance& inst : kInstances) scene.add_instance_xform(inst.mesh_id, inst.transform);
    // Has to follow the last mesh and instance and precede trace_closest and top_level, which need
    // the finished structures.
    scene.build();

    // Rays at random points of the sheared grid (instance 1), from above and below.
    const Instance& sheared = kInstances[1];
    const Mesh& grid = host_meshes[0];
    std::vector<QueryRay> rays;
    std::vector<HitRay> device_rays;
    Pcg32 draw;
    draw.seed(3, 1000);
    for (int k = 0; k < 1000; ++k) {
        const int32_t* tri = grid.indices.data() + 3 * (draw.next_u32() % (grid.indices.size() / 3));
        const float a = draw.next_float();
        const float b = draw.next_float();
        const float u = a + b > 1.0f ? 1.0f - a : a;
        const float v = a + b > 1.0f ? 1.0f - b : b;
        // The weights are 1 - u - v, u and v for the first, second and third vertex, so the point
        // lies on the triangle, bump included.
        const Vec3f local = (1.0f - u - v) * load_vec3(grid.vertices.data() + 3 * tri[0]) +
                            u * load_vec3(grid.vertices.data() + 3 * tri[1]) +
                            v * load_vec3(grid.vertices.data() + 3 * tri[2]);
        const Vec3f target = place_point(sheared.transform, local);
        // The origin is shifted by up to 2 units in x and y and lies 6 units above the target, or
        // below it for every fourth ray, so that both sides of the surface are met.
        const Vec3f origin =
            target + Vec3f{4.0f * draw.next_float() - 2.0f, 4.0f * draw.next_float() - 2.0f, k % 4 ? 6.0f : -6.0f};
        // Left unnormalised: the target lies at parameter 1, not at its distance.
        const Vec3f direction = target - origin;
        QueryRay ray;
        store_vec3(origin, ray.origin);
        store_vec3(direction, ray.direction);
        ray.tmin = kRayStart;
        ray.tmax = 1e30f;
        rays.push_back(ray);
        device_rays.push_back({v4(origin), v4(direction)});
        // The ray's limits travel in the unused fourth components, so the device searches the same
        // interval as the host.
        device_rays.back().origin.w = ray.tmin;
        device_rays.back().direction.w = ray.tmax;
    }
    const std::vector<ClosestHit> host = scene.trace_closest(rays);

    // One dispatch of the ray-query program: the top level at binding 0,
    // the rays, the results and the scene's records from binding 1 on.
    std::vector<std::vector<uint8_t>> tables{table_bytes(device_rays),
                                             std::vector<uint8_t>(sizeof(HitResult) * rays.size())};
    for (std::vector<uint8_t>& t : device_scene_bytes(pack_optical_geometry(scene.tables()))) {
        tables.push_back(std::move(t));
    }
    constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    struct Push {
        uint32_t count;
        uint32_t grid_x;
        int32_t instance_count;
    };
    PipelineFamily family;
    // Nine storage buffers, the rays, the results and seven scene tables, plus the acceleration
    // structure make ten bindings.
    const PipelineLayoutShape shape{1 + static_cast<uint32_t>(tables.size()), true, sizeof(Push)};
    create_family_layouts(*context, family, "twin ray query", shape);
    family.pipelines.push_back(
        create_compute_pipeline(*context, twin_program("twin_ray_query_hit"), shape, "main", "twin ray query"));
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<StorageBinding> writes;
    for (const std::vector<uint8_t>& t : tables) {
        // Host-coherent memory spares explicit flushes and invalidations. Holding the buffers by
        // unique_ptr keeps their addresses fixed while the vector grows, as the bindings in writes
        // point to them.
        buffers.push_back(std::make_unique<Buffer>(*context, t.size(), kStorage, kHostCoherentMemory));
        buffers.back()->upload(t.data(), t.size(), 0);
        writes.push_back({buffers.back().get()});
    }
    std::vector<HitResult> device(rays.size());
    {
        // The enclosing block ends the set's life before the family it was made from is destroyed.
        CallDescriptorSet set(*context, family, static_cast<uint32_t>(tables.size()), true);
        set.write_acceleration_structure(scene.top_level());
        set.write_storage_buffers(1, writes);
        // The 64 has to match the workgroup size of the program. A thousand rays do not divide
        // evenly: 16 groups make 1024 invocations, so the true count is pushed along.
        const DispatchGrid groups = dispatch_grid(workgroup_count(rays.size(), 64));
        const Push push{static_cast<uint32_t>(rays.size()), groups.x, kInstanceCount};
        context->immediate_submit([&](VkCommandBuffer command_buffer) {
            record_dispatch(command_buffer, family.pipelines[0], family.pipeline_layout, set.set, &push, sizeof push,
                            groups);
            // Coherent memory does not replace this barrier: it makes the shader's writes
            // available to host reads, and without it the download could see stale results.
            VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                    VK_ACCESS_HOST_READ_BIT};
            vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                                 &to_host, 0, nullptr, 0, nullptr);
        });
        // Relies on the submission having finished. The buffer was sized for one result per ray,
        // so it fills the vector exactly.
        buffers[1]->download(device.data(), buffers[1]->size, 0);
    }
    family.destroy(context->device());

    TwinComparison cmp;
    const FloatBound bound{16, 1e-5f, 1e-5f};
    int hits = 0;
    for (size_t i = 0; i < rays.size(); ++i) {
        const HitResult& d = device[i];
        const ClosestHit& h = host[i];
        cmp.exact("hit", i, d.hit, uint32_t{h.hit});
        // A disagreement about the hit is already recorded above; the remaining fields are
        // compared only where both sides have a surface to describe.
        if (!h.hit || !d.hit) continue;
        ++hits;
        cmp.exact("global_primitive_id", i, d.global_primitive_id, h.global_primitive_id);
        cmp.exact("back_face", i, d.back_face, uint32_t{h.back_face});
        cmp.close("u", i, d.uv.x, h.uv[0], bound);
        cmp.close("v", i, d.uv.y, h.uv[1], bound);
        for (int k = 0; k < 3; ++k) {
            const float dg[3] = {d.geometric_normal.x, d.geometric_normal.y, d.geometric_normal.z};
            const float ds[3] = {d.shading_normal.x, d.shading_normal.y, d.shading_normal.z};
            cmp.close("geometric normal", i, dg[k], h.geometric_normal[k], bound);
            cmp.close("shading normal", i, ds[k], h.shading_normal[k], bound);
        }
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
    // Rays that miss on both sides count as agreement, so without this an empty scene would pass.
    // At most 9 of the 1000 rays may lack a shared hit.
    EXPECT_GT(hits, 990);
}

}  // namespace
}  // namespace orvik::vulkan
