// VulkanSceneManager on the machine's device: what a failed build leaves,
// the native mesh checks, and the host records of its instances.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/runtime/compute_pipeline.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/instance_records.h"
#include "backends/vulkan/scene/scene_buffers.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "tests/support/expect_error.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using testing::kTraceShader;

// A right triangle in the plane z = 0 that covers x >= 0, y >= 0, x + y <= 1. The hit tests need
// down_ray to land inside it, so change the two together.
std::vector<Float3> triangle_vertices() { return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}; }

// Starts at (0.2, 0.2, 1) and travels along -z. Since 0.2 + 0.2 = 0.4 is below 1, it meets
// triangle_vertices at distance 1, well between tmin and tmax. The x and y directions keep
// QueryRay's own initial values, and a straight drop needs them to be zero.
QueryRay down_ray() {
    QueryRay ray;
    ray.origin[0] = 0.2f;
    ray.origin[1] = 0.2f;
    ray.origin[2] = 1.0f;
    ray.direction[2] = -1.0f;
    ray.tmin = 1e-4f;
    ray.tmax = 1e30f;
    return ray;
}

TEST(TopLevelInstanceCount, StopsAtTheCustomIndexWidth) {
    // An instance's custom index has 24 bits in Vulkan, so 2^24 - 1 = 16777215 is the last count
    // accepted and one more is refused.
    EXPECT_NO_THROW(check_top_level_instance_count(16'777'215));
    EXPECT_THAT([] { check_top_level_instance_count(16'777'216); },
                ThrowsMessage<std::overflow_error>("Vulkan instance count 16777216 exceeds native device indexing"));
    // 2^40 has no bits set in its low 32. A check that narrowed the count before comparing would
    // see 0 and accept it.
    EXPECT_THAT([] { check_top_level_instance_count(uint64_t{1} << 40); },
                ThrowsMessage<std::overflow_error>(EndsWith(" exceeds native device indexing")));
}

using SceneManagerTest = testing::DeviceTest;

TEST_F(SceneManagerTest, RefusedMeshesReportTheFirstFaultAndChangeNothing) {
    VulkanContext context(0, "");
    // The scene is given the context's address, so the context is declared first and destroyed
    // last.
    VulkanSceneManager scene(&context, kTraceShader);
    // Two normals and one texture coordinate for three vertices: the normals are checked first.
    EXPECT_THAT([&] { scene.add_mesh(triangle_vertices(), {{0, 0, 1}, {0, 0, 1}}, {{0, 1, 2}}, 0, {{0, 0}}); },
                ThrowsMessage<std::invalid_argument>("mesh normals must be empty or have one entry per vertex"));
    // Empty normals are allowed, so this call gets past the first check and fails on one texture
    // coordinate for three vertices.
    EXPECT_THAT([&] { scene.add_mesh(triangle_vertices(), {}, {{0, 1, 2}}, 0, {{0, 0}}); },
                ThrowsMessage<std::invalid_argument>("mesh texcoords must be empty or have one entry per vertex"));
    // Neither refused call may leave a partly added mesh behind.
    EXPECT_FALSE(scene.has_meshes());
}

TEST_F(SceneManagerTest, ABuildThatFailsPartWayLeavesNoTracableScene) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    scene.add_mesh(triangle_vertices(), {}, {{0, 1, 2}}, 0, {});
    scene.build();
    // Proves that the scene traces before the failure is armed. Without this, the refusals further
    // down could come from a scene that never worked.
    ASSERT_EQ(scene.trace_closest({down_ray()}).front().hit, 1);

    // Arms a single failure: the next vkAllocateMemory reports out of device memory. The later
    // build succeeds without disarming anything.
    context.fail_next_call("vkAllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_THAT([&] { scene.build(); }, ThrowsMessage<std::runtime_error>(HasSubstr("vkAllocateMemory")));
    // The first build's result does not survive a failed rebuild: the scene counts as unbuilt
    // rather than falling back to the old structures. The revision stays at 1 because a failed
    // build is not counted.
    EXPECT_FALSE(scene.is_built());
    EXPECT_EQ(scene.geometry_build_revision(), 1u);
    // The ray list is empty on purpose. The built check has to come before any shortcut for zero
    // rays, or this call would quietly return nothing.
    EXPECT_THAT([&] { scene.trace_closest({}); },
                ThrowsMessage<std::runtime_error>("Vulkan: build the scene before tracing rays"));

    scene.build();
    // The failed attempt used up no revision, so the second successful build is number 2.
    EXPECT_EQ(scene.geometry_build_revision(), 2u);
    EXPECT_EQ(scene.trace_closest({down_ray()}).front().hit, 1);
}

TEST_F(SceneManagerTest, ARefitThatFailsLeavesTheSceneUnbuilt) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    scene.add_mesh(triangle_vertices(), {}, {{0, 1, 2}}, 0, {});
    scene.build();
    context.fail_next_call("vkAllocateMemory", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // The refit needs device memory of its own, which is how the armed failure reaches it.
    EXPECT_THROW(scene.refit_ias(), std::runtime_error);
    EXPECT_FALSE(scene.is_built());
    // The handle must read as null after the failure, so that no caller can bind a top level that
    // is no longer valid.
    EXPECT_EQ(scene.top_level(), VK_NULL_HANDLE);
    // A refit is enough to recover, with no call to build() in between. The revision ends at 2
    // after one build and two refit calls.
    scene.refit_ias();
    EXPECT_TRUE(scene.is_built());
    EXPECT_EQ(scene.geometry_build_revision(), 2u);
}

TEST_F(SceneManagerTest, QueryBuffersGrowByDoublingFromSixtyFourRays) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    scene.add_mesh(triangle_vertices(), {}, {{0, 1, 2}}, 0, {});
    scene.build();
    // Building the scene reserves no query buffers; the first trace with rays does.
    EXPECT_EQ(scene.trace_capacity(), 0u);
    // The steps share one scene, so their order matters. Zero rays allocate nothing, 10 rays take
    // the minimum of 64, and 65 double it to 128. The next 10 keep 128, because capacity does not
    // shrink. For 300 rays, 256 is still too small, so it goes on to 512.
    const std::pair<size_t, uint64_t> steps[] = {{0, 0}, {10, 64}, {65, 128}, {10, 128}, {300, 512}};
    for (const auto& [rays, capacity] : steps) {
        const std::vector<ClosestHit> hits = scene.trace_closest(std::vector<QueryRay>(rays, down_ray()));
        // The result has one entry per ray asked for, not one per slot of capacity.
        EXPECT_EQ(hits.size(), rays);
        EXPECT_EQ(scene.trace_capacity(), capacity);
    }
}

TEST_F(SceneManagerTest, PipelineHandlesAreKeptBySlotAndDestroyedWithTheTable) {
    VulkanContext context(0, "");
    PipelineHandleTable table;
    PipelineFamily family;
    // Fills family with a real set layout and pipeline layout, giving the table two handles of
    // different kinds to hold.
    create_family_layouts(context, family, "handle table", {1, false, 0});
    table.set(33, family.set_layout);
    table.set(34, family.pipeline_layout);
    EXPECT_EQ(table.set_layout(33), family.set_layout);
    EXPECT_EQ(table.pipeline_layout(34), family.pipeline_layout);
    EXPECT_EQ(table.pipeline_layout(33), VK_NULL_HANDLE) << "a slot answers only for its own kind";
    EXPECT_TRUE(table.empty(35));
    // An occupied slot refuses a second set, even with the very same handle. Overwriting would
    // drop the table's record of a handle it has to destroy.
    EXPECT_THROW(table.set(33, family.set_layout), std::logic_error);
    // kSlots is one past the last valid slot, so this is the smallest index out of range.
    EXPECT_THAT([&] { table.pipeline(PipelineHandleTable::kSlots); },
                ThrowsMessage<std::out_of_range>("Vulkan pipeline handle slot is outside the table"));
    // The table owns them now; the validation layer reports any it leaks.
    table.destroy(context.device());
    // Destroying also clears the slots, so a destroyed handle cannot be fetched again.
    EXPECT_TRUE(table.empty(33) && table.empty(34));
}

}  // namespace
}  // namespace orvik::vulkan

namespace orvik::vulkan {
namespace {

// One material, and a two-triangle square placed three times.
void add_three_squares(VulkanSceneManager& scene) {
    scene.add_material(0, 0, {}, 0, "");
    // The two triangles share the edge between vertices 1 and 2. The mesh has no normals, and the
    // last refusal in TheBackwardImageRefusesInItsOrder depends on that.
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {}, {{0, 1, 2}, {1, 3, 2}}, 0, {});
    // The instances share mesh 0 and sit at x = 0, 2 and 4. Two triangles each give the scene 6
    // primitives.
    for (int i = 0; i < 3; ++i) scene.add_instance(0, 2.0f * static_cast<float>(i), 0, 0, 1);
}

TEST_F(SceneManagerTest, TheMaterialTablesCompileOnlyAfterAChange) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    add_three_squares(scene);
    scene.refresh_primitive_tables();
    // The count is read as a baseline instead of being assumed, so the test holds however many
    // compiles the first refresh needs.
    const uint64_t first = scene.material_compile_count();
    scene.refresh_primitive_tables();
    EXPECT_EQ(scene.material_compile_count(), first);

    TextureInput texture;
    texture.width = texture.height = texture.channels = 1;
    texture.values = {0.5f};
    const uint32_t resource = scene.add_texture2d(texture);
    // Absorbs whatever adding the texture changed, so that each row below is measured from a
    // settled state.
    scene.refresh_primitive_tables();
    // The rows run in order on one scene. The last one clears spectra that were never set here,
    // and it still counts as a change.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"set_num_bands", [&] { scene.set_num_bands(3); }},
        {"bind_material_texture", [&] { scene.bind_material_texture(0, 1, static_cast<int32_t>(resource), 0, 0); }},
        {"set_thermal_mode", [&] { scene.primitive_inputs().set_thermal_mode(true, {10000.0f}); }},
        {"clear_primitive_sif_spectra", [&] { scene.primitive_inputs().clear_primitive_sif_spectra(); }},
    };
    for (const auto& [name, change] : changes) {
        // One change is followed by two refreshes. A rise of exactly one means that the first
        // refresh compiled and the second found nothing new.
        const uint64_t before = scene.material_compile_count();
        change();
        scene.refresh_primitive_tables();
        scene.refresh_primitive_tables();
        EXPECT_EQ(scene.material_compile_count(), before + 1) << name;
    }
}

TEST_F(SceneManagerTest, ModeAndSkySettersKeepWhatTheyDoNotName) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    // Each setter writes its own offset: 7 must not disturb the 4 set before it, and the third
    // offset stays at -1 because nothing sets it.
    scene.set_sky(4);
    scene.set_directional_sky(7);
    EXPECT_EQ(scene.sky().isotropic_offset, 4);
    EXPECT_EQ(scene.sky().directional_offset, 7);
    EXPECT_EQ(scene.sky().hosek_wilkie_offset, -1);

    ScenePrimitiveInputs& inputs = scene.primitive_inputs();
    // SIF-only takes precedence over thermal while both are on. The thermal setting is remembered
    // underneath, so switching SIF-only off brings it back, and optical remains once both are off.
    inputs.set_sif_only_mode(true);
    inputs.set_thermal_mode(true, {10000.0f});
    EXPECT_EQ(inputs.emission_mode(), EmissionMode::sif_only);
    inputs.set_sif_only_mode(false);
    ASSERT_EQ(inputs.emission_mode(), EmissionMode::thermal);
    inputs.set_thermal_mode(false, {});
    EXPECT_EQ(inputs.emission_mode(), EmissionMode::optical);
}

TEST_F(SceneManagerTest, InputsSizedForASmallerSceneAreRefusedBeforePacking) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    add_three_squares(scene);
    EXPECT_EQ(scene.n_primitives(), 6);
    EXPECT_THAT(scene.instance_triangle_counts(), ElementsAreArray({2, 2, 2}));
    // The offsets are a running sum of the triangle counts with the total at the end, so there is
    // one more entry than there are instances. Instance i owns the primitives from offset i up to
    // offset i + 1.
    EXPECT_THAT(scene.get_instance_primitive_offsets(), ElementsAreArray({0, 2, 4, 6}));

    // The tables can be refreshed without a build; this scene has not been built.
    scene.refresh_primitive_tables();

    // Each input fits the three squares; a fourth square makes it stale.
    const std::vector<float> six(6, 300.0f), six_emissivities(6, 0.9f), three(3, 0.5f);
    // Inputs per primitive are sized for 6 and inputs per instance for 3. Each row names the
    // message expected once those sizes no longer match.
    const std::pair<const char*, std::function<void(VulkanSceneManager&)>> inputs[] = {
        {"Vulkan primitive temperatures have an invalid length",
         [&](VulkanSceneManager& s) { s.primitive_inputs().set_primitive_temperatures(six, 6); }},
        {"Vulkan primitive emissivities have an invalid length",
         [&](VulkanSceneManager& s) { s.primitive_inputs().set_primitive_emissivities(six_emissivities, 6); }},
        {"Vulkan primitive SIF spectra have an invalid length",
         [&](VulkanSceneManager& s) { s.primitive_inputs().set_primitive_sif_spectra(six, 1, 6); }},
        {"Vulkan instance turbid thermal states have an invalid length",
         [&](VulkanSceneManager& s) {
             s.primitive_inputs().set_instance_turbid_thermal_state({three, three, three, three}, 3);
         }},
        {"Vulkan instance SIF spectra have an invalid length",
         [&](VulkanSceneManager& s) { s.primitive_inputs().set_instance_sif_spectra(three, 1, 3); }},
    };
    for (const auto& [message, set_input] : inputs) {
        // A new scene for each row keeps one stale input from raising its message ahead of the one
        // under test.
        VulkanSceneManager grown(&context, kTraceShader);
        add_three_squares(grown);
        set_input(grown);
        grown.build();
        // This refresh must pass, which shows that the input fits three squares. The fourth
        // instance raises the scene to 8 primitives and 4 instances; build() accepts that, and the
        // next refresh refuses it.
        grown.refresh_primitive_tables();
        grown.add_instance(0, 9, 0, 0, 1);
        grown.build();
        EXPECT_THAT([&] { grown.refresh_primitive_tables(); }, ThrowsMessage<std::runtime_error>(message));
    }
}

// The backward image's refusals that the Python setters and the settings
// check never let through (a sensor type without a camera program, a sun
// block past the table) are still the image's own, in its order.
TEST_F(SceneManagerTest, TheBackwardImageRefusesInItsOrder) {
    VulkanContext context(0, "");
    VulkanSceneManager scene(&context, kTraceShader);
    add_three_squares(scene);
    OpticalBackwardResult result;
    // The same call is repeated throughout. Each step below removes one cause of refusal, so the
    // next message shows which check comes after it.
    const auto run = [&] { scene.simulate_backward(result, 1, 1, OpticalOutputSelection{}, ProgressCallback{}); };
    // No sensor has been set either, so this message also shows that the build check comes before
    // the sensor check.
    test::expect_error<std::runtime_error>(run, "Vulkan: build the scene before simulating an image");
    scene.build();
    SensorDescription sensor;
    sensor.type = 2;
    sensor.width = 4;
    sensor.height = 4;
    scene.set_sensor(sensor);
    test::expect_error<std::runtime_error>(
        run, "Vulkan optical prototype supports orthographic, perspective, pushbroom, and fisheye sensors");
    sensor.type = sensor_orthographic;
    sensor.ortho_width = 1.0f;
    sensor.ortho_height = 1.0f;
    scene.set_sensor(sensor);
    scene.set_num_bands(2);
    // Four values in all, which is the limit the sun offsets below are measured against.
    scene.upload_spectral_params({0.3f, 0.3f, 1.0f, 1.0f});
    scene.field_program_state().set_requirements("optical_surface", "constant", 0, 0, 0, 0, 0, 0, 1, 1, false, 1,
                                                 std::string(64, 'a'));
    // With two bands, a sun block at offset 3 would need entries 3 and 4, but the table ends at
    // entry 3.
    scene.set_emitter(0, Float3{0, 0, 1}, 3);
    test::expect_error<std::out_of_range>(run, "Vulkan: sun spectrum is outside the spectral parameter buffer");
    // Offset 2 uses entries 2 and 3 and just fits, so the run gets as far as the mesh and its
    // absent normals.
    scene.set_emitter(0, Float3{0, 0, 1}, 2);
    test::expect_error<std::runtime_error>(run, "Vulkan optical prototype requires one normal per vertex");
}

}  // namespace
}  // namespace orvik::vulkan
