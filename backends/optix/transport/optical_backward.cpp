// The backward (camera) image of a built scene on OptiX.
#include "backends/optix/transport/optical_backward.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "backends/optix/programs/backward_launch.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/launch_passes.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/device/optical_turbid_medium_record.h"
#include "core/device/running_tally.h"
#include "core/requests/backward_image.h"
#include "core/runtime/stopwatch.h"
#include "core/scene/native_field_scene.h"
#include "core/sha256.h"

namespace orvik::optix {

// Renders the camera image of a built scene with OptiX, along with optional standard-error, event
// and scattering-order planes. The filled scene block is reduced to a few facts; these settle the
// pipeline slot, the kind and capacity in the program key, and the cut of the image into launches
// of whole rows. Band count, image size and output sizes are refused on the host before film and
// tallies are allocated. Passes over rows of samples then fill device memory, which is read back
// once at the end. Film, launch buffers and pipelines stay in the Simulator between calls, while
// the tallies live for one call.
BackwardSceneFacts backward_scene_facts(const SceneLaunchParams& block, const SceneDescription& scene,
                                        std::uint8_t profile) {
    BackwardSceneFacts facts;
    facts.turbid = block.optical_turbid_medium_count > 0;
    for (int32_t m = 0; m < scene.num_optical_turbid_media(); ++m) {
        // One homogeneous medium among several is enough to set the flag, and select_backward_slot
        // then keeps the scene off the diffuse turbid program. Without media the loop does not run
        // and the flag stays false.
        if (scene.optical_turbid_medium(m).medium_kind == kMediumKindHomogeneous) facts.homogeneous = true;
    }
    facts.textured = block.texture_resource_count > 0;
    facts.stateful = block.state_resource_count > 0;
    // Bands and image size are copied as they stand: check_backward_output_sizes refuses a band
    // count below 1 and plan_backward_batch an image without pixels.
    facts.bands = block.num_bands;
    facts.emission_mode = block.emission_mode;
    facts.width = block.sensor.width;
    facts.height = block.sensor.height;
    facts.profile = profile;
    return facts;
}

namespace {

// The static slot whose condition the scene meets, band count aside; -1 for none.
int static_condition_slot(const BackwardSceneFacts& f) {
    // A turbid scene meets no static condition whatever its textures or emission mode, so
    // select_backward_slot ends in one of the two turbid slots for it.
    if (f.turbid) return -1;
    const bool sampled = f.profile == backend::kFieldKindSampled;
    const bool reconstructed = f.profile == backend::kFieldKindReconstructed;
    // Tested in the order 1, 2, 5, 0, 3, 4; the conditions exclude one another.
    if (f.emission_mode == 0 && f.textured && sampled) return kBackwardReflectedSampled;
    if (f.emission_mode == 0 && f.textured && reconstructed) return kBackwardReflectedReconstructed;
    if (f.emission_mode == 1 && f.textured && sampled) return kBackwardThermalSampled;
    // Emission mode 2 splits on textures: with them the profile must be sampled, without them
    // StateField resources must exist. A textured mode 2 scene with a reconstructed profile meets
    // neither condition and runs kBackwardDynamic.
    if (f.emission_mode == 2 && f.textured && sampled) return kBackwardPassiveSampled;
    if (f.emission_mode == 2 && !f.textured && f.stateful) return kBackwardSifState;
    if (f.emission_mode == 1 && !f.textured) return kBackwardThermal;
    return -1;
}

}  // namespace

// A static slot needs both its condition and a band count the static spectrum arrays can hold. An
// untextured thermal scene of 128 bands runs kBackwardThermal; the same scene with 129 bands falls
// through to kBackwardDynamic, since only emission mode 0 can reach the diffuse slots.
int select_backward_slot(const BackwardSceneFacts& facts, const std::function<bool()>& all_materials_diffuse) {
    const int static_slot = static_condition_slot(facts);
    if (static_slot >= 0 && facts.bands <= kStaticSpectrumBands) return static_slot;
    // Standing first in each && chain, this flag keeps the material callback from being called for
    // textured, stateful or emitting scenes. The diffuse turbid slot also demands that no medium
    // is homogeneous, tested before the callback too.
    const bool plain_reflected = !facts.textured && !facts.stateful && facts.emission_mode == 0;
    if (facts.turbid) {
        if (plain_reflected && !facts.homogeneous && all_materials_diffuse()) return kBackwardDynamicTurbidDiffuse;
        return kBackwardDynamicTurbid;
    }
    if (plain_reflected && all_materials_diffuse()) return kBackwardDynamicDiffuse;
    return kBackwardDynamic;
}

// The kind follows the condition the scene meets, not just the slot it runs. A textured, sampled,
// reflected scene of 200 bands runs kBackwardDynamic, yet static_condition_slot ignores the band
// count and still answers kBackwardReflectedSampled, so the key says sampled. Turbid slots are
// settled first because that function answers -1 for turbid scenes, which would drop them into the
// resource tests below.
std::uint8_t backward_key_kind(const BackwardSceneFacts& facts, int slot) {
    if (slot == kBackwardDynamicTurbid || slot == kBackwardDynamicTurbidDiffuse)
        return backend::kFieldKindReconstructed;
    const int static_slot = static_condition_slot(facts);
    if (static_slot == kBackwardPassiveSampled || static_slot == kBackwardReflectedSampled ||
        static_slot == kBackwardThermalSampled) {
        return backend::kFieldKindSampled;
    }
    // State is tested before textures, so a scene with both that meets no sampled condition is
    // keyed as state. Constant remains only for a scene with neither resource.
    if (facts.stateful) return backend::kFieldKindState;
    if (facts.textured) return backend::kFieldKindReconstructed;
    return backend::kFieldKindConstant;
}

backend::NativeProgramKey backward_program_key(const BackwardSceneFacts& facts, int slot, std::uint8_t workflow,
                                               const std::string& identity) {
    // A static key states the full array capacity whatever the scene's band count, so scenes of 4
    // and of 100 bands share it. A dynamic key states the exact count and changes with it.
    const std::int32_t capacity = is_dynamic_backward_slot(slot) ? facts.bands : kStaticSpectrumBands;
    return backend::make_native_program_key("optix", facts.turbid ? "turbid" : "mesh", workflow,
                                            backward_key_kind(facts, slot), capacity, identity);
}

std::string optical_program_identity(const Simulator& simulator, const std::string& module) {
    // The three sources are joined without separators in a fixed order, so an edit to the hit or
    // miss program changes the identity as surely as one to the module itself. Reordering them
    // would change the identity of unchanged programs.
    std::string joined = simulator.load_program_source(module);
    joined += simulator.load_program_source("optical_hit");
    joined += simulator.load_program_source("optical_miss");
    return sha256_hex(joined);
}

std::int64_t backward_path_cap(bool dynamic, std::int32_t bands) {
    if (!dynamic) return kBackwardPathCap;
    // A band count below 1 is taken as 1, which keeps the division defined. With 200 bands a path
    // needs 2400 bytes and the cap is 536870912 / 2400 = 223696 paths. Up to 10 bands the budget
    // allows more than the fixed cap, so the clamp holds the result at 4194304.
    const std::int64_t per_path = 12 * std::int64_t{std::max(bands, 1)};
    return std::clamp<std::int64_t>(kDynamicSpectrumBudget / per_path, 1, kBackwardPathCap);
}

BackwardBatch plan_backward_batch(bool dynamic, std::int32_t bands, std::int32_t width, std::int32_t height) {
    if (width < 1 || height < 1) {
        throw std::invalid_argument("sensor image size must be positive, got " + std::to_string(width) + " x " +
                                    std::to_string(height));
    }
    const std::int64_t cap = backward_path_cap(dynamic, bands);
    // A launch runs whole rows: a wider row would outgrow the launch buffers.
    if (width > cap) {
        throw std::invalid_argument("sensor width " + std::to_string(width) + " exceeds the " + std::to_string(cap) +
                                    " paths of one launch");
    }
    BackwardBatch batch;
    // For 1920 x 1080 and a cap of 223696 the quotient is 116 rows, while the static cap would
    // allow 2184 and is cut to the image's 1080. The width test above makes the quotient at least
    // 1, and rows times width stays within the cap, so the product below fits 32 bits.
    batch.rows_per_launch =
        static_cast<std::int32_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(cap / width, height)));
    batch.paths_per_launch = batch.rows_per_launch * width;
    // Rounds up so that a short last launch is counted: 1080 rows at 116 a launch give 1195 / 116
    // = 10 launches, nine full ones and one of 36 rows.
    batch.launches_per_pass = (height + batch.rows_per_launch - 1) / batch.rows_per_launch;
    return batch;
}

std::vector<BackwardLaunchSpan> backward_pass_launches(const BackwardBatch& batch, std::int32_t height,
                                                       std::int64_t first, std::int64_t count) {
    return row_pass_spans(batch.rows_per_launch, height, first, count);
}

namespace {

// Throws "<output> of <planes x elements> values exceeds native device
// indexing" past the signed 32-bit range.
void check_device_count(const char* output, std::uint64_t planes, std::uint64_t elements) {
    constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // elements fit int32 and planes fit int32 + 2: the product cannot wrap.
    const std::uint64_t values = planes * elements;
    if (values > kLimit) {
        throw std::overflow_error(std::string(output) + " of " + std::to_string(values) +
                                  " values exceeds native device indexing");
    }
}

}  // namespace

std::uint64_t check_backward_output_sizes(const BackwardSceneFacts& facts, const OpticalOutputSelection& outputs) {
    if (facts.bands < 1) throw std::invalid_argument("optical image band count must be positive");
    constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // A negative size counts as 0 pixels here instead of wrapping to a huge unsigned number; such
    // an image passes this function and is refused by plan_backward_batch. At the upper end, 4096
    // x 4096 is 16777216 pixels, and 2147483647 / 128 is 16777215, so 128 bands are refused by a
    // single value and 127 are accepted.
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(std::max(facts.width, 0)) * static_cast<std::uint64_t>(std::max(facts.height, 0));
    const auto bands = static_cast<std::uint64_t>(facts.bands);
    // pixels x bands can pass 2^64: test the factors before the product.
    if (pixels > kLimit || pixels > kLimit / bands) {
        throw std::overflow_error("radiance of " + std::to_string(pixels) + " x " + std::to_string(bands) +
                                  " values exceeds native device indexing");
    }
    const std::uint64_t elements = pixels * bands;
    // The film passing does not mean the planes do: 500,000,000 elements fit, but five
    // scattering-order planes of them make 2,500,000,000 values and are refused. Only selected
    // outputs are counted, matching what BackwardTallies allocates.
    if (outputs.event_aov) check_device_count("event_aov", kEventComponentCount, elements);
    if (outputs.scattering_order) {
        check_device_count("scattering_order", static_cast<std::uint64_t>(scattering_order_bins(outputs)), elements);
    }
    return elements;
}

std::vector<float> standard_error_of_sums(const std::vector<double>& sum, const std::vector<double>& sum_squares,
                                          std::int32_t spp) {
    std::vector<float> error(sum.size());
    // Both vectors are indexed by the length of the first, so sum_squares must hold at least as
    // many values, in the same order.
    for (size_t i = 0; i < sum.size(); ++i) {
        error[i] = static_cast<float>(orvik::standard_error_of_sums(sum[i], sum_squares[i], spp));
    }
    return error;
}

std::vector<float> mean_of_sums(const std::vector<double>& sums, std::int32_t spp) {
    // The reciprocal is formed once in f64 and each product is narrowed to f32 last, so the sums
    // keep their full precision until then. The sample count must not be 0.
    const double r = 1.0 / static_cast<double>(spp);
    std::vector<float> means(sums.size());
    for (size_t i = 0; i < sums.size(); ++i) means[i] = static_cast<float>(sums[i] * r);
    return means;
}

// --- The launch -----------------------------------------------------------------------------

namespace {

// The per-call f64 tallies of the selected outputs: zero-filled after
// allocation, released on every exit of the call.
struct BackwardTallies {
    BackwardTallies(std::uint64_t elements, const OpticalOutputSelection& outputs) {
        // Bytes of one f64 plane of the whole image, which the event and scattering-order buffers
        // multiply by their plane counts. If a later allocation throws, the members already filled
        // are destroyed with the object, so no buffer outlives a failed constructor.
        const size_t image = elements * sizeof(double);
        if (outputs.standard_error) {
            sum.emplace(image, "diagnostic sum alloc");
            sum_squares.emplace(image, "diagnostic sumsq alloc");
            zero(*sum, image, "diagnostic sum zero");
            zero(*sum_squares, image, "diagnostic sumsq zero");
        }
        if (outputs.event_aov) {
            const size_t bytes = kEventComponentCount * image;
            aov.emplace(bytes, "AOV alloc");
            zero(*aov, bytes, "AOV zero");
        }
        if (outputs.scattering_order) {
            const size_t bytes = static_cast<size_t>(scattering_order_bins(outputs)) * image;
            orders.emplace(bytes, "scattering-order alloc");
            zero(*orders, bytes, "scattering-order zero");
        }
    }

    // An output that was not selected has no buffer, and the launch header carries address 0 for
    // it.
    static CUdeviceptr address(const std::optional<ScopedDeviceBuffer>& buffer) {
        return buffer ? buffer->address() : 0;
    }

    std::optional<ScopedDeviceBuffer> sum;
    std::optional<ScopedDeviceBuffer> sum_squares;
    std::optional<ScopedDeviceBuffer> aov;
    std::optional<ScopedDeviceBuffer> orders;

    static void zero(const ScopedDeviceBuffer& buffer, size_t bytes, const char* tag) {
        // cudaMemset sets bytes, which works here because a double of all zero bytes is 0.0.
        cuda_check(cudaMemset(reinterpret_cast<void*>(buffer.address()), 0, bytes), tag);
    }
};

std::vector<double> download_doubles(CUdeviceptr address, std::uint64_t count, const char* tag) {
    std::vector<double> values(count);
    cuda_check(cudaMemcpy(values.data(), reinterpret_cast<const void*>(address), count * sizeof(double),
                          cudaMemcpyDeviceToHost),
               tag);
    return values;
}

}  // namespace

void Simulator::build_backward_pipeline(int slot) {
    // Each static slot but one has its own flag; kBackwardPassiveSampled is the case where every
    // flag is false. In the same way kBackwardDynamic is the dynamic case with no flag set. A new
    // slot needs a flag of its own, or it would silently build one of these two.
    if (!is_dynamic_backward_slot(slot)) {
        build_backward_static_pipeline(slot == kBackwardReflectedSampled, slot == kBackwardReflectedReconstructed,
                                       slot == kBackwardThermalSampled, slot == kBackwardSifState,
                                       slot == kBackwardThermal);
        return;
    }
    const bool turbid = slot == kBackwardDynamicTurbid || slot == kBackwardDynamicTurbidDiffuse;
    build_backward_dynamic_pipeline(turbid, slot == kBackwardDynamicDiffuse, slot == kBackwardDynamicTurbidDiffuse);
}

void Simulator::ensure_film(std::int32_t pixels, std::int32_t bands) {
    const LaunchSize wanted{pixels, bands};
    // Pixels and bands are compared separately, so 100 x 4 and 200 x 2 values reallocate although
    // the bytes are equal. A film that is kept still holds the last image; simulate clears it
    // before launching.
    if (wanted == film_size_ && film_ != 0) return;
    film_size_ = {-1, -1};  // a failed reallocation is redone by the next call
    release_device(film_);
    allocate_device(film_, static_cast<size_t>(pixels) * static_cast<size_t>(bands) * sizeof(float), "film");
    film_size_ = wanted;
}

OpticalBackwardResult Simulator::simulate(SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                          const ProgressCallback& progress, const OpticalOutputSelection& outputs) {
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    const SceneDescription& description = scene;
    {
        // The native view is needed only for this requirements call and is destroyed at the
        // closing brace, before the launch block is built.
        const NativeFieldScene native(description);
        description.field_program_state().native_requirements(native.data());
    }
    const backend::FieldProgramRequirements compiler = description.compiler_field_requirements();
    check(BackwardImageRequest{spp, max_depth, programs::kBackwardRouletteDepth, 0, outputs});
    description.check_settings();
    check_image_settings(BackwardImageRequest{spp, max_depth, programs::kBackwardRouletteDepth, 0, outputs},
                         description.tables());

    const auto pipeline_clock = std::chrono::steady_clock::now();
    init();
    LaunchParams block;
    // The whole block goes to the device as raw bytes, so padding and fields nobody fills must
    // hold zeros rather than stack contents. It has to come before fill_launch_params, which would
    // otherwise be wiped.
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    scene.fill_launch_params(block.scene);
    const BackwardSceneFacts facts = backward_scene_facts(block.scene, description, compiler.profile);
    // The leaves of turbid media read the bound observation sources band by band.
    const bool observed = facts.turbid && block.scene.observation_instance_map != 0;
    if (observed && static_cast<std::int64_t>(block.scene.observation_band_count) != facts.bands) {
        throw std::runtime_error(
            "Passive Turbid observation bands do not match the sensor. No fallback was performed.");
    }
    // Failed walks through any medium and observation sources the leaves
    // cannot read come back as native error flags.
    const bool reports_status = facts.turbid;
    // Everything that could refuse the image comes before the first allocation.
    const std::uint64_t elements = check_backward_output_sizes(facts, outputs);
    // The lambda defers the walk over the materials until select_backward_slot has found the
    // cheaper conditions true.
    const int slot = select_backward_slot(facts, [&] { return scene.all_materials_diffuse(); });
    const bool dynamic = is_dynamic_backward_slot(slot);
    const BackwardBatch batch = plan_backward_batch(dynamic, facts.bands, facts.width, facts.height);
    build_backward_pipeline(slot);
    const double pipeline_seconds = seconds_since(pipeline_clock);

    backend::FieldProgramSelection selection;
    selection.selected = true;
    selection.compiler = compiler;
    // The key pairs the scene's facts with a hash of the program sources and is checked against
    // the compiler's requirements before launch buffers, film or tallies are touched.
    selection.program = backward_program_key(facts, slot, compiler.workflow,
                                             optical_program_identity(*this, backward_module_name(slot)));
    compiler.check_covered_by(selection.program);

    build_optical_sbt(scene);
    // Dynamic slots keep their spectra in the separate buffers of the next line, so the fixed
    // per-path buffers are asked for one band only.
    ensure_launch_buffers(batch.paths_per_launch, dynamic ? 1 : facts.bands);
    if (dynamic) ensure_dynamic_spectrum_buffers(batch.paths_per_launch, facts.bands, true);

    // The product fits 32 bits because check_backward_output_sizes has already refused more pixels
    // than that.
    const std::int32_t pixels = facts.width * facts.height;
    ensure_film(pixels, facts.bands);
    const BackwardTallies tallies(elements, outputs);
    // ensure_film may hand back the film of an earlier call of the same size, so it is cleared on
    // every call.
    cuda_check(cudaMemset(reinterpret_cast<void*>(film_), 0, elements * sizeof(float)), "film zero");
    if (reports_status) clear_transport_status();

    const std::int32_t order_planes = static_cast<std::int32_t>(scattering_order_bins(outputs));
    programs::BackwardLaunchHeader header;
    header.transport_status = reports_status ? transport_status_ : 0;
    header.homogeneous = facts.homogeneous ? 1 : 0;
    header.footprint = compiler.requires_footprint ? 1 : 0;
    header.film = film_;
    header.diagnostic_sum = BackwardTallies::address(tallies.sum);
    header.diagnostic_sumsq = BackwardTallies::address(tallies.sum_squares);
    header.aov = BackwardTallies::address(tallies.aov);
    header.scattering_orders = BackwardTallies::address(tallies.orders);
    header.order_planes = order_planes;
    header.max_output_order = outputs.max_output_order;
    header.width = facts.width;
    header.height = facts.height;
    programs::BackwardLaunchTail tail;
    // Device addresses are copied into the tail only after the ensure calls above, which may
    // replace the buffers. Copied earlier, they could point at released memory.
    tail.hits = hits_;
    tail.rngs = rngs_;
    tail.paths_per_launch = batch.paths_per_launch;
    tail.bands = facts.bands;
    tail.tp = tp_;
    tail.rad = rad_;
    tail.dynamic_throughput = dynamic_throughput_;
    tail.dynamic_radiance = dynamic_radiance_;
    tail.max_depth = max_depth;
    tail.rr_depth = programs::kBackwardRouletteDepth;
    tail.spp = spp;
    const auto dispatch_clock = std::chrono::steady_clock::now();

    // Sized by time in rows of one sample: a pass of every pixel at a fixed
    // count of samples ran for seconds on a large image. Progress counts the
    // samples every pixel has finished.
    const std::int64_t units = std::int64_t{spp} * facts.height;
    std::int32_t reported = 0;
    run_launch_passes(units, units_per_pass(facts.width), [&](std::int64_t first, std::int64_t count) {
        for (const BackwardLaunchSpan& span : backward_pass_launches(batch, facts.height, first, count)) {
            // The tail carries the first sample in two fields, which must be given the same value
            // for each launch.
            tail.first_sample = span.first_sample;
            tail.pass_samples = span.samples;
            tail.first_sample_again = span.first_sample;
            // The launch grid is only as high as the span, so the span's place in the image has to
            // travel in the header.
            header.first_row = span.first_row;
            header.rows = span.rows;
            programs::write_backward_launch(block, header, tail);
            cuda_check(cudaMemcpy(reinterpret_cast<void*>(params_), &block, sizeof block, cudaMemcpyHostToDevice),
                       "params");
            optix_check(optix_table().optixLaunch(backward_pipelines_[slot], context_->stream(), params_, sizeof block,
                                                  &backward_sbts_[slot], static_cast<unsigned>(facts.width),
                                                  static_cast<unsigned>(span.rows), 1),
                        "launch");
        }
        cuda_check(cudaDeviceSynchronize(), "sync");
        // Whole samples only: after 2500 units of a 1080-row image every pixel has 2 samples, and
        // the remaining 340 rows do not count yet. A pass that completes no further sample
        // therefore makes no progress call.
        const auto done = static_cast<std::int32_t>((first + count) / facts.height);
        if (progress && done > reported) {
            reported = done;
            progress(done, spp, static_cast<float>(seconds_since(dispatch_clock) * 1000.0));
        }
    });

    OpticalBackwardResult result;
    result.width = facts.width;
    result.height = facts.height;
    result.bands = facts.bands;
    result.execution =
        native_execution_record(kNativeBackendOptix, kNativeWorkflowOpticalBackward, "optix.cuda.optical_backward",
                                &selection, pipeline_seconds, seconds_since(dispatch_clock));
    if (reports_status) {
        cuda_check(cudaMemcpy(&result.native_error_flags, reinterpret_cast<const void*>(transport_status_),
                              sizeof(std::uint32_t), cudaMemcpyDeviceToHost),
                   "transport status download");
        // With a flag set the result goes back with size and execution record but empty images, so
        // a caller has to look at native_error_flags before reading radiance.
        if (result.native_error_flags != 0) return result;
    }
    result.radiance.resize(elements);
    cuda_check(cudaMemcpy(result.radiance.data(), reinterpret_cast<const void*>(film_), elements * sizeof(float),
                          cudaMemcpyDeviceToHost),
               "download");
    if (outputs.standard_error) {
        // The optional is dereferenced without a test because the same output flag decided its
        // allocation; the two conditions must stay alike.
        const std::vector<double> sum = download_doubles(tallies.sum->address(), elements, "diagnostic sum download");
        const std::vector<double> squares =
            download_doubles(tallies.sum_squares->address(), elements, "diagnostic sumsq download");
        result.standard_error = standard_error_of_sums(sum, squares, spp);
    }
    if (outputs.event_aov) {
        result.event_aov = mean_of_sums(
            download_doubles(tallies.aov->address(), kEventComponentCount * elements, "AOV download"), spp);
    }
    if (outputs.scattering_order) {
        // Set only when the planes are returned, so the plane count and the length of
        // scattering_order belong together: orders times elements.
        result.orders = order_planes;
        result.scattering_order = mean_of_sums(
            download_doubles(tallies.orders->address(), static_cast<std::uint64_t>(order_planes) * elements,
                             "scattering-order download"),
            spp);
    }
    return result;
}

}  // namespace orvik::optix
