// The forward (fPAR, BRF) and flux (irradiance-map) photon launches of a
// built scene on OptiX.
#include "backends/optix/transport/optical_photons.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <stdexcept>
#include <vector>

#include "backends/optix/programs/photon_launch.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/launch_passes.h"
#include "backends/optix/runtime/launch_sizing.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/transport/optical_backward.h"
#include "core/device/fixed_point_tally.h"
#include "core/optical_backward_result.h"
#include "core/photon_grid.h"
#include "core/photon_tally_scale.h"
#include "core/requests/brf.h"
#include "core/requests/path_depths.h"
#include "core/runtime/console.h"
#include "core/runtime/stopwatch.h"
#include "core/scene/native_field_scene.h"

namespace orvik::optix {

// Traces photons from the sources through a built scene, either for irradiance maps or for
// absorption grids and BRF. Both runs share one path: a setup of scene block and program key,
// request checks, a list of tallies placed in one fixed-point device buffer, and batches launched
// in passes. The order matters, since tallies must all be added before the buffer is allocated,
// and addresses enter the launch tail only after allocation. Overflow is checked before any tally
// is read back. The flux run alone lets an environment variable replace the path depth.
std::int32_t flux_max_depth(std::int32_t max_depth, bool& overridden) {
    overridden = false;
    const char* text = std::getenv("ORVIK_MAX_DEPTH");
    if (text == nullptr) return max_depth;
    // atoi gives 0 for text that does not begin with a number, so such text, zero and negative
    // values all leave the caller's depth in force. Text such as 12abc counts as 12.
    const int value = std::atoi(text);
    if (value <= 0) return max_depth;
    overridden = true;
    return value;
}

namespace {

constexpr std::int64_t kDeviceIndexLimit = 2147483647;
// Flux extents below the normal float range are refused, along with zero and negative ones.
constexpr float kSmallestNormal = 1.1754944e-38f;

// What both photon launches settle before their own checks: the built
// scene, its requirements, the block, the variant and the program's key.
struct PhotonLaunchSetup {
    // The block and the selection are filled in two steps: photon_launch_setup leaves the program
    // key empty, and select_photon_program adds it once the module name is known. The block's
    // scene part is written once, while header and tail are rewritten for every pass.
    LaunchParams block;
    bool turbid = false;
    bool constant = false;
    std::int32_t bands = 0;
    backend::FieldProgramSelection selection;
};

PhotonLaunchSetup photon_launch_setup(SceneManager& scene) {
    // Both runs call this before init(), so an unbuilt scene or settings that fail their check are
    // reported before the OptiX context is set up for the call.
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    const SceneDescription& description = scene;
    {
        const NativeFieldScene native(description);
        description.field_program_state().native_requirements(native.data());
    }
    description.check_settings();
    PhotonLaunchSetup setup;
    setup.selection.selected = true;
    setup.selection.compiler = description.compiler_field_requirements();
    // Cleared before the scene part is filled, because the whole block is later copied to the
    // device byte for byte and unfilled fields must read as zero.
    std::memset(static_cast<void*>(&setup.block), 0, sizeof setup.block);
    scene.fill_launch_params(setup.block.scene);
    setup.turbid = setup.block.scene.optical_turbid_medium_count > 0;
    // Turbid media rule out the constant variant even when the compiler's profile is constant.
    // Callers use the flag as an index, so a turbid scene takes entry 0 of the pipeline and record
    // arrays.
    setup.constant = !setup.turbid && setup.selection.compiler.profile == backend::kFieldKindConstant;
    setup.bands = setup.block.scene.num_bands;
    return setup;
}

void select_photon_program(Simulator& simulator, PhotonLaunchSetup& setup, const char* module) {
    // Unlike the backward key, the capacity is the scene's band count for either variant. The
    // execution record takes a pointer to this selection, so the key must be in place before the
    // record is made.
    setup.selection.program = backend::make_native_program_key(
        "optix", setup.turbid ? "turbid" : "mesh", setup.selection.compiler.workflow,
        setup.constant ? backend::kFieldKindConstant : backend::kFieldKindReconstructed, setup.bands,
        optical_program_identity(simulator, module));
    setup.selection.compiler.check_covered_by(setup.selection.program);
}

// A result sized for the run's grid.
template <class Result>
Result sized_photon_result(const PhotonLaunchSetup& setup, std::int32_t nx, std::int32_t ny) {
    Result result;
    result.nx = nx;
    result.ny = ny;
    result.bands = setup.bands;
    return result;
}

// The batch of a photon launch keeping `values` f64 values per band: past
// the programs' own storage they live in the dynamic-spectrum buffer, whose
// budget the batch rule keeps.
std::pair<std::int32_t, std::int32_t> photon_batch(std::int64_t num_photons, std::int32_t bands, std::int32_t values) {
    // When the values live in the buffer, a photon's cost grows with bands times values, and
    // photon_batch_size is told so: 200 bands of 3 values count as 600 bands.
    // ensure_photon_spectrum_buffer tests the same limit, and the two must agree or the batch
    // would be sized for other storage than it uses.
    const bool in_buffers = bands > programs::kPhotonProgramBands;
    return photon_batch_size(num_photons, in_buffers ? bands * values : bands);
}

void zero_device(CUdeviceptr address, std::uint64_t bytes, const char* tag) {
    cuda_check(cudaMemset(reinterpret_cast<void*>(address), 0, bytes), tag);
}

// A per-call copy of `bytes` of host memory, released on every exit.
void upload_scoped(std::optional<ScopedDeviceBuffer>& buffer, const void* host, std::size_t bytes, const char* tag) {
    // emplace releases a buffer already held. The bytes are copied here, so the host array may go
    // out of scope afterwards, but the optional must outlive the launches that read the address.
    buffer.emplace(bytes, tag);
    cuda_check(cudaMemcpy(reinterpret_cast<void*>(buffer->address()), host, bytes, cudaMemcpyHostToDevice), tag);
}

// The tallies of one run, in one device buffer of fixed-point words
// (core/device/fixed_point_tally.h): every tally's low words, then every
// tally's high words, so a value's high word lies the same distance past its
// low word in every tally, then the count of adds past their range, then
// the bands' tally exponents. Every tally holds a multiple of the bands'
// values, band last, so value i of the buffer is of band i mod the bands.
// Cleared, released on every exit.
class PhotonTallies {
public:
    // A default Tally is an output that was not asked for: it has no values, and address() turns
    // it into 0. The offset counts values from the start of the low words and says nothing of the
    // high words.
    struct Tally {
        std::uint64_t offset = 0;  // in values
        std::uint64_t count = 0;
        bool present = false;
    };

    // A tally of `count` values, placed when allocate() runs.
    Tally add(std::uint64_t count) {
        // Every add() must come before allocate(), because the total fixes both the buffer size
        // and the distance to the high words. Tallies of 100 and 100 values get offsets 0 and 100;
        // their high words start at words 200 and 300, the overflow count is word 400, and the
        // exponents begin at byte 3208.
        const Tally tally{values_, count, true};
        values_ += count;
        return tally;
    }

    // Makes and clears the buffer for a run of the bands' tally exponents.
    void allocate(std::vector<std::int32_t> exponents, const char* tag) {
        // The number of exponents doubles as the band count in download(), so exactly one per band
        // has to be passed.
        exponents_ = std::move(exponents);
        const std::uint64_t words = 2 * values_ + 1;
        const std::uint64_t exponent_bytes = exponents_.size() * sizeof(std::int32_t);
        buffer_.emplace(words * sizeof(std::uint64_t) + exponent_bytes, tag);
        // Only the tally words and the overflow count are cleared; the exponents behind them are
        // written by the copy that follows.
        zero_device(buffer_->address(), words * sizeof(std::uint64_t), tag);
        // The exponents sit directly behind the overflow count, so their address follows from
        // tally_overflow and needs no field of its own.
        cuda_check(cudaMemcpy(reinterpret_cast<void*>(overflow_address() + sizeof(std::uint64_t)), exponents_.data(),
                              exponent_bytes, cudaMemcpyHostToDevice),
                   tag);
    }

    // The address the photon bodies add to; 0 for an absent tally.
    CUdeviceptr address(const Tally& tally) const {
        return tally.present ? buffer_->address() + tally.offset * sizeof(std::uint64_t) : 0;
    }

    template <class Tail>
    void describe(Tail& tail) const {
        // The offset is in 64-bit words, not bytes: a value's high word lies this many words past
        // its low word. Both fields need the buffer, so this is called after allocate().
        tail.common.tally_high_offset = static_cast<std::int64_t>(values_);
        tail.common.tally_overflow = overflow_address();
    }

    // Throws when an add passed the tallies' range: no value is then sound.
    void check_range(const char* tag) const {
        // One counter serves all the tallies, so a single add out of range discards the whole run
        // and not just the tally it hit.
        std::uint64_t past = 0;
        cuda_check(
            cudaMemcpy(&past, reinterpret_cast<const void*>(overflow_address()), sizeof past, cudaMemcpyDeviceToHost),
            tag);
        if (past != 0) throw std::overflow_error(kFixedPointTallyOverflow);
    }

    // The tally's values in f32.
    std::vector<float> download(const Tally& tally, const char* tag) const {
        // Low and high halves are fetched separately because the whole block of low words lies
        // ahead of the high words. The high half starts values_ words further on, whichever tally
        // is read.
        const std::size_t bytes = tally.count * sizeof(std::uint64_t);
        std::vector<unsigned long long> low(tally.count), high(tally.count);
        const auto* base = reinterpret_cast<const unsigned char*>(address(tally));
        cuda_check(cudaMemcpy(low.data(), base, bytes, cudaMemcpyDeviceToHost), tag);
        cuda_check(cudaMemcpy(high.data(), base + values_ * sizeof(std::uint64_t), bytes, cudaMemcpyDeviceToHost), tag);
        std::vector<float> values(tally.count);
        const std::size_t bands = exponents_.size();
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The band comes from the position in the whole buffer. With 3 bands and a tally at
            // offset 6, value 4 is at 10, and 10 mod 3 gives band 1. A tally whose count is no
            // multiple of the bands would give wrong exponents to those behind it.
            const std::int32_t exponent = exponents_[(tally.offset + i) % bands];
            // The two words are joined and scaled first and narrowed to f32 last, so large sums
            // lose nothing before the final rounding.
            values[i] = static_cast<float>(fixed_point_value({low[i], high[i]}, exponent));
        }
        return values;
    }

private:
    CUdeviceptr overflow_address() const { return buffer_->address() + 2 * values_ * sizeof(std::uint64_t); }

    std::uint64_t values_ = 0;
    std::vector<std::int32_t> exponents_;
    std::optional<ScopedDeviceBuffer> buffer_;
};

// The dynamic-spectrum throughput buffer of a photon launch: a row of
// `values` f64 values per band and photon past the programs' own storage.
void ensure_photon_spectrum_buffer(Simulator& simulator, std::int32_t batch, std::int32_t bands, std::int32_t values) {
    // At or below the program's own storage the plain band count is passed on. Above it the
    // request grows to hold f64 values.
    if (bands <= programs::kPhotonProgramBands) {
        simulator.ensure_dynamic_spectrum_buffers(batch, bands, false);
        return;
    }
    constexpr std::int32_t kWordsPerValue = sizeof(double) / sizeof(float);
    // An f64 value takes the room of two f32 entries, so 200 bands of 3 values ask for 200 x 3 x 2
    // = 1200 entries per photon. photon_batch leaves out the factor 2, as it counts values.
    simulator.ensure_dynamic_spectrum_buffers(batch, bands * values * kWordsPerValue, false);
}

// Runs the batches of a photon launch, each in passes sized by time with a
// look for Ctrl-C between them (a batch is seconds of emulated work): block
// words, launch, sync per pass, progress per batch. Every photon keeps its
// global index, so the split leaves the results unchanged (the tallies add
// in fixed point). With a status word (scenes with optical turbid media) a
// pass whose walks failed ends the run with the CPU photon tracers' error.
// Returns the batches run.
template <class Tail>
std::int32_t run_photon_batches(Simulator& simulator, LaunchParams& block, Tail& tail, bool turbid,
                                std::int64_t num_photons, std::int32_t batch, std::int32_t width,
                                OptixPipeline pipeline, CUstream stream, const OptixShaderBindingTable& sbt,
                                const ProgressCallback& progress, std::chrono::steady_clock::time_point clock,
                                const PassTags& tags) {
    const CUdeviceptr params = simulator.params();
    programs::PhotonLaunchHeader header;
    // Failure flags of an earlier run would end this one, so the status word is cleared before the
    // first pass. Scenes without turbid media get address 0 and are not polled.
    header.transport_status = turbid ? simulator.clear_transport_status() : 0;
    header.width = width;
    std::int32_t batches = 0;
    run_batches_in_passes(
        num_photons, batch,
        [&](std::int64_t first, std::int64_t count) {
            const auto photons = static_cast<std::int32_t>(count);
            // Rounds up to whole rows: 1000 photons at width 256 take 4 rows, which is 1024 launch
            // slots. batch_photons carries the true 1000, as the last 24 slots have no photon.
            const std::int32_t rows = (photons + width - 1) / width;
            header.rows = rows;
            // Replaces the batch size that fill_photon_common stored, since a pass is usually
            // smaller than a batch and its launch grid differs.
            tail.common.paths_per_launch = width * rows;
            tail.batch_photons = photons;
            // Division by the batch size gives all passes of a batch the same index. The tail
            // holds the index in two fields, which have to be kept equal.
            tail.common.batch_index = static_cast<std::int32_t>(first / batch);
            tail.common.batch_index_again = tail.common.batch_index;
            // The pass's place among all photons, kept in 64 bits because a run may have more
            // photons than a 32-bit index can reach.
            tail.common.first_photon = first;
            programs::write_photon_launch(block, header, tail);
            launch_pass(pipeline, stream, params, &block, sizeof block, sbt, width, rows, 1, tags);
            // Looked at after every pass, so a failed walk stops the run here with an exception
            // and none of the partial tallies is returned.
            if (turbid) {
                const std::uint32_t failures = simulator.transport_failures();
                if (failures != 0) throw std::runtime_error(native_transport_error_message(failures));
            }
        },
        [&](std::int64_t done) {
            // Counts finished batches, not passes, so the return value does not depend on how the
            // timing split a batch.
            ++batches;
            if (progress) progress(done, num_photons, static_cast<float>(milliseconds_since(clock)));
        },
        photon_first_pass(batch));
    return batches;
}

// Call this after the ensure functions: it copies the simulator's current buffer addresses, and a
// later reallocation would leave the tail pointing at released memory. The path count stored here
// is a starting value that each pass overwrites.
template <class Tail>
void fill_photon_common(Tail& tail, const Simulator& simulator, std::int32_t batch, std::int32_t bands,
                        std::int32_t max_depth, std::int32_t rr_depth) {
    tail.common.hits = simulator.hits();
    tail.common.rngs = simulator.rngs();
    tail.common.paths_per_launch = batch;
    tail.common.bands = bands;
    tail.common.tp = simulator.tp();
    tail.common.rad = simulator.rad();
    tail.common.dynamic_throughput = simulator.dynamic_throughput();
    tail.common.max_depth = max_depth;
    tail.common.rr_depth = rr_depth;
}

// The first leaf row of each instance, its triangles in order, and the rows' total.
std::vector<std::int32_t> leaf_row_offsets(const SceneManager& scene) {
    const std::vector<std::int32_t> counts = scene.instance_triangle_counts();
    // One entry more than there are instances, so back() is the total even for an empty scene.
    // Triangle counts 2, 0 and 5 give 0, 2, 2, 7: the second instance owns no rows, and triangle 3
    // of the third is row 2 + 3 = 5.
    std::vector<std::int32_t> offsets(counts.size() + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) offsets[i + 1] = offsets[i] + counts[i];
    return offsets;
}

}  // namespace

// The pipeline is built before the request is checked, but all checks of grid, extent, bands and
// power come before the tallies are allocated. The tallies are added in a fixed order, given
// device memory in one step, and then named in the tail by address.
FluxResult Simulator::simulate_flux(SceneManager& scene, const OpticalFluxRequest& request) {
    PhotonLaunchSetup setup = photon_launch_setup(scene);
    const int c = setup.constant ? 1 : 0;
    const char* module = setup.constant ? "forward_flux_constant" : "forward_flux";
    const auto pipeline_clock = std::chrono::steady_clock::now();
    init();
    build_flux_pipeline(setup.constant);
    const double pipeline_seconds = seconds_since(pipeline_clock);
    // The caller's depths, before the override replaces max_depth.
    check_path_depths({request.max_depth, request.rr_depth, request.max_bounces});
    bool overridden = false;
    // The replaced depth is used from here on, both in the tail and in the tally exponents. Using
    // request.max_depth for either would size the tallies for other paths than those traced.
    const std::int32_t max_depth = flux_max_depth(request.max_depth, overridden);
    if (overridden) {
        console_printf("[GPU flux] ORVIK_MAX_DEPTH=%d\n", max_depth);
    }
    select_photon_program(*this, setup, module);

    const std::int32_t nx = request.nx;
    const std::int32_t ny = request.ny;
    const std::int32_t bands = setup.bands;
    if (request.num_photons < 1) throw std::runtime_error("simulate_flux: num_photons must be > 0");
    if (nx < 1 || ny < 1 || bands < 1) {
        throw std::invalid_argument("irradiance-map grid dimensions and band count must be positive");
    }
    // Tested by division so that nothing can wrap. For a square grid, 2147483647 / 46341 is 46340,
    // so 46341 x 46341 is refused and 46340 x 46340 passes for one band. The second test applies
    // the same limit to cells times bands, after the first has bounded the cells.
    if (kDeviceIndexLimit / ny < nx || kDeviceIndexLimit / bands < std::int64_t{nx} * ny) {
        throw std::overflow_error("irradiance-map grid element count exceeds signed device index range");
    }
    FluxResult result = sized_photon_result<FluxResult>(setup, nx, ny);
    // The two times are set to -1 for now and overwritten once the launches have finished.
    result.execution = native_execution_record(kNativeBackendOptix, kNativeWorkflowOpticalFlux,
                                               "optix.cuda.optical_flux", &setup.selection, -1.0, -1.0);

    build_optical_sbt(scene);
    refresh_raygen_sbt(flux_raygen_groups_[c], flux_raygen_records_[c], flux_sbts_[c], "sbt rg flux alloc",
                       "sbt rg flux upload");

    const SceneLaunchParams& part = setup.block.scene;
    // Each axis falls back to the sensor's size by itself, so a scene with only an x size takes y
    // from the sensor. simulate_forward instead needs both sizes before it uses either.
    const float extent_x = part.scene_x_size > 0.0f ? part.scene_x_size : part.sensor.ortho_width;
    const float extent_y = part.scene_y_size > 0.0f ? part.scene_y_size : part.sensor.ortho_height;
    // The finite test is needed for NaN, which would pass a bare comparison because every ordering
    // with it is false.
    const auto too_small = [](float e) { return !std::isfinite(e) || e < kSmallestNormal; };
    if (too_small(extent_x) || too_small(extent_y)) {
        throw std::invalid_argument("irradiance-map scene extent must be at least the minimum normalized float");
    }
    // The caller's band count and prob_sun, as the other modules check them.
    check_irradiance_map_request(nx, ny, request.num_bands, request.num_photons);
    check_irradiance_map_scene({extent_x, extent_y}, request.prob_sun, request.num_bands, bands);

    const std::uint64_t elements = static_cast<std::uint64_t>(nx) * ny * bands;
    PhotonTallies tallies;
    using Tally = PhotonTallies::Tally;
    // Downwelling and upwelling maps are present in every run. The tallies declared below stay
    // absent until add() is called, and their addresses then reach the device as 0.
    const Tally down = tallies.add(elements);
    const Tally up = tallies.add(elements);
    Tally direct, diffuse;
    if (request.decompose) {
        direct = tallies.add(elements);
        diffuse = tallies.add(elements);
    }
    // The absorption tallies of a turbid scene, as the other modules return them.
    const auto media = static_cast<std::uint64_t>(std::max(setup.block.scene.optical_turbid_medium_count, 0));
    std::vector<std::int32_t> leaf_offsets;
    std::optional<ScopedDeviceBuffer> leaf_offsets_buffer;
    Tally grid, grid_direct, grid_diffuse, leaf, media_rows, terrain, escaped, incident;
    if (setup.turbid) {
        leaf_offsets = leaf_row_offsets(scene);
        // Held in 64 bits so that the size test below cannot wrap: 10,000,000 triangles with 214
        // bands are 2,140,000,000 values and fit, with 215 bands they do not.
        const std::int64_t leaves = leaf_offsets.back();
        // The merged leaf rows are indexed in 32 bits, like every map.
        if ((leaves + static_cast<std::int64_t>(media)) * bands > 2147483647) {
            throw std::overflow_error("irradiance-map leaf element count exceeds signed device index range");
        }
        grid = tallies.add(elements);
        grid_direct = tallies.add(elements);
        grid_diffuse = tallies.add(elements);
        // A turbid scene without triangles gets no leaf tally and no offsets buffer, and
        // result.leaf then holds the medium rows alone.
        if (leaves > 0) {
            leaf = tallies.add(static_cast<std::uint64_t>(leaves) * bands);
            upload_scoped(leaf_offsets_buffer, leaf_offsets.data(), leaf_offsets.size() * sizeof(std::int32_t),
                          "flux leaf offsets");
        }
        // One row of bands per medium, kept apart from the triangle rows on the device and joined
        // to them on the host after the run.
        media_rows = tallies.add(media * bands);
        terrain = tallies.add(bands);
        escaped = tallies.add(bands);
        incident = tallies.add(bands);
    }
    const SceneTables tables = scene.tables();
    // Each photon stands for an equal share of the emission area: 900 square units and 1,000,000
    // photons give 0.0009. The photon count was checked above, so the divisor is at least 1.
    const double area_per_photon =
        photon_emission_area(tables.repetition, {extent_x, extent_y}, tables.bounds_min, tables.bounds_max) /
        static_cast<double>(request.num_photons);
    // Given the same tables, sun probability and area as the exponents below, and placed before
    // the allocation so that a refused run takes no tally memory.
    check_photon_run_power(tables, bands, sun_choice_probability(request.prob_sun), area_per_photon,
                           request.num_photons);
    // No add() may follow this call. The exponents depend on depth and photon count as well as on
    // the sources, so they belong to this run only.
    tallies.allocate(photon_tally_exponents(tables, bands, sun_choice_probability(request.prob_sun), area_per_photon,
                                            request.num_photons, max_depth),
                     "flux tallies");
    const auto [batch, width] = photon_batch(request.num_photons, bands, programs::kFluxPhotonValues);
    // One band is enough here, as the photon spectra live either in the programs' own storage or
    // in the buffer ensured next.
    ensure_launch_buffers(batch, 1);
    ensure_photon_spectrum_buffer(*this, batch, bands, programs::kFluxPhotonValues);

    programs::FluxLaunchTail tail;
    tail.grid = tallies.address(grid);
    tail.grid_direct = tallies.address(grid_direct);
    tail.grid_diffuse = tallies.address(grid_diffuse);
    tail.leaf = tallies.address(leaf);
    tail.leaf_offsets = leaf_offsets_buffer ? leaf_offsets_buffer->address() : 0;
    // back() is read only when the leaf tally exists. In a scene without turbid media the offsets
    // vector is empty and calling back() on it would be undefined.
    tail.leaf_primitives = leaf.present ? leaf_offsets.back() : 0;
    tail.media = tallies.address(media_rows);
    tail.terrain = tallies.address(terrain);
    tail.escaped = tallies.address(escaped);
    tail.incident = tallies.address(incident);
    fill_photon_common(tail, *this, batch, bands, max_depth, request.rr_depth);
    tallies.describe(tail);
    tail.area_per_photon = area_per_photon;
    // The same mapped probability went into the power check and the exponents. Passing the raw
    // request value here could give photons a weight the tallies were not sized for.
    tail.prob_sun = sun_choice_probability(request.prob_sun);
    // A starting value only: run_photon_batches writes the true photon count of each pass, which
    // is smaller for a short last batch.
    tail.batch_photons = batch;
    tail.down = tallies.address(down);
    tail.up = tallies.address(up);
    tail.direct = tallies.address(direct);
    tail.diffuse = tallies.address(diffuse);
    tail.nx = nx;
    tail.ny = ny;
    tail.extent_x = extent_x;
    tail.extent_y = extent_y;
    tail.max_bounces = request.max_bounces;
    // A max_bounces of 0 is printed as -1, but the tail keeps the 0.
    console_printf("Forward flux (GPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d\n",
                   static_cast<long long>(request.num_photons), nx, ny, bands,
                   request.max_bounces == 0 ? -1 : request.max_bounces);

    const auto dispatch_clock = std::chrono::steady_clock::now();
    const std::int32_t batches =
        run_photon_batches(*this, setup.block, tail, setup.turbid, request.num_photons, batch, width,
                           flux_pipelines_[c], context_->stream(), flux_sbts_[c], request.progress, dispatch_clock,
                           {"params flux", "launch flux", "sync flux"});
    const double ms = milliseconds_since(dispatch_clock);
    result.execution.pipeline_create_jit_seconds = pipeline_seconds;
    // The milliseconds pass through f32 on their way to seconds, so the stored time has only about
    // seven significant digits.
    result.execution.dispatch_seconds = static_cast<double>(static_cast<float>(ms) * 0.001f);
    console_printf("Forward flux (GPU): %lld photons (%d batches) = %f ms\n",
                   static_cast<long long>(request.num_photons), batches, ms);

    // Comes ahead of every download, so a run whose tallies left their range throws and returns no
    // map.
    tallies.check_range("download flux overflow");
    result.downwelling = tallies.download(down, "download flux down");
    result.upwelling = tallies.download(up, "download flux up");
    if (request.decompose) {
        result.downwelling_direct = tallies.download(direct, "download flux direct");
        result.downwelling_diffuse = tallies.download(diffuse, "download flux diffuse");
    }
    if (setup.turbid) {
        result.grid = tallies.download(grid, "download flux grid");
        result.grid_direct = tallies.download(grid_direct, "download flux grid direct");
        result.grid_diffuse = tallies.download(grid_diffuse, "download flux grid diffuse");
        // Triangle rows in leaf order, then one row per medium.
        if (leaf.present) result.leaf = tallies.download(leaf, "download flux leaf");
        const std::vector<float> medium_rows = tallies.download(media_rows, "download flux media");
        // Medium rows are appended behind the triangle rows, so medium m is found at row triangles
        // + m, each row being one value per band.
        result.leaf.insert(result.leaf.end(), medium_rows.begin(), medium_rows.end());
        result.terrain = tallies.download(terrain, "download flux terrain");
        result.escaped = tallies.download(escaped, "download flux escape");
        result.incident = tallies.download(incident, "download flux incident");
    }
    return result;
}

// Follows the flux run step by step, with three differences: the depth has no override, the
// roulette depth is a fixed constant, and which tallies exist depends more on the request. The BRF
// tallies need directions, the terrain tally a valid instance and the leaf rows per_leaf.
OpticalForwardResult Simulator::simulate_forward(SceneManager& scene, const OpticalForwardRequest& request) {
    PhotonLaunchSetup setup = photon_launch_setup(scene);
    const int c = setup.constant ? 1 : 0;
    init();
    build_forward_pipeline(setup.constant);
    select_photon_program(*this, setup, setup.constant ? "forward_optical_constant" : "forward_optical");

    // The cast comes before the subtraction, so an empty list gives -1 and is refused below
    // instead of wrapping to a huge unsigned size. Two heights bound one layer.
    const auto layers = static_cast<std::int32_t>(request.layer_heights.size()) - 1;
    if (layers < 1) throw std::runtime_error("layer_heights needs at least 2 values");
    // The tallies are divided among the photons: none would divide by zero.
    if (request.num_photons < 1) throw std::runtime_error("simulate_forward: num_photons must be > 0");
    const std::int32_t nx = request.nx;
    const std::int32_t ny = request.ny;
    const std::int32_t bands = setup.bands;
    if (nx < 1 || ny < 1 || bands < 1) {
        throw std::invalid_argument("fPAR grid dimensions and band count must be positive");
    }
    // The limit is tested by dividing by the bands: 1000 x 1000 x 10 cells are 10,000,000, and
    // 2147483647 / 214 is 10034970, so 214 bands pass. With 215 the quotient is 9988295 and the
    // grid is refused.
    const std::int64_t elements64 = std::int64_t{nx} * ny * layers;
    if (elements64 > kDeviceIndexLimit / bands) {
        throw std::overflow_error("fPAR grid element count exceeds signed device index range");
    }
    const SceneLaunchParams& part = setup.block.scene;
    // The grid spans the repeated tile, as on the other modules; the
    // photons' power is the emission area's (photon_emission_area).
    const bool tiled = part.scene_x_size > 0.0f && part.scene_y_size > 0.0f;
    // A sensor size that is zero, negative or NaN fails the comparison and becomes 30, so an unset
    // sensor still gives a grid with some width.
    const auto extent = [](float sensor) { return sensor > 0.0f ? sensor : 30.0f; };
    const float extent_x = tiled ? part.scene_x_size : extent(part.sensor.ortho_width);
    const float extent_y = tiled ? part.scene_y_size : extent(part.sensor.ortho_height);
    // The heights, the BRF directions, the caller's band count and prob_sun,
    // as the other modules check them.
    ForwardGridArguments grid;
    grid.nx = nx;
    grid.ny = ny;
    grid.layer_heights = request.layer_heights;
    grid.num_bands = request.num_bands;
    grid.scene_bands = bands;
    grid.brf_directions = request.brf_directions;
    grid.num_brf_dirs = request.num_brf_dirs;
    grid.prob_sun = request.prob_sun;
    grid.extent = {extent_x, extent_y};
    // Has to run before the directions are cut into a span below, because first() requires that
    // the vector really holds three floats per direction.
    check_forward_grid_arguments(grid);
    check_path_depths({request.max_depth, programs::kBackwardRouletteDepth, 0});
    const std::int32_t num_brf_dirs = request.num_brf_dirs;
    const std::vector<float> brf_units = brf_view_directions(
        std::span<const float>(request.brf_directions).first(3 * static_cast<std::size_t>(num_brf_dirs)), "");
    // A negative id means no terrain was asked for, which is how the tally below reads it too.
    check_optional_instance_id("terrain_instance_id", request.terrain_instance_id, scene.num_instances());
    OpticalForwardResult result = sized_photon_result<OpticalForwardResult>(setup, nx, ny);
    result.layers = layers;
    // Directions alone turn the run into a BRF run: they choose the workflow name in the record
    // and add the BRF and albedo tallies. The absorption grid is tallied in both cases.
    const bool brf_run = num_brf_dirs > 0;
    result.execution = native_execution_record(
        kNativeBackendOptix, brf_run ? kNativeWorkflowOpticalBrf : kNativeWorkflowOpticalForward,
        brf_run ? "optix.cuda.optical_brf" : "optix.cuda.optical_forward", &setup.selection, -1.0, -1.0);

    build_optical_sbt(scene);
    // Turbid scenes have a raygen group of their own but share pipeline entry 0 with the
    // non-constant variant. All variants use one record and one table, so it is refreshed on each
    // call before the launch.
    refresh_raygen_sbt(setup.turbid ? forward_turbid_raygen_group_ : forward_raygen_groups_[c], forward_raygen_record_,
                       forward_sbt_, "sbt rg fwd alloc", "sbt rg fwd upload");

    const auto elements = static_cast<std::uint64_t>(elements64) * bands;
    PhotonTallies tallies;
    using Tally = PhotonTallies::Tally;
    const Tally fpar = tallies.add(elements);
    Tally fpar_direct, fpar_diffuse;
    if (request.decompose) {
        fpar_direct = tallies.add(elements);
        fpar_diffuse = tallies.add(elements);
    }
    std::optional<ScopedDeviceBuffer> layer_heights, leaf_offsets;
    upload_scoped(layer_heights, request.layer_heights.data(), request.layer_heights.size() * sizeof(float),
                  "layers upload");
    std::int32_t leaf_primitives = 0;
    Tally leaf;
    if (request.per_leaf) {
        // The host offsets may go out of scope after the upload; only their total is kept for the
        // tail.
        const std::vector<std::int32_t> offsets = leaf_row_offsets(scene);
        leaf_primitives = offsets.back();
        if (leaf_primitives > 0) {
            leaf = tallies.add(static_cast<std::uint64_t>(leaf_primitives) * bands);
            upload_scoped(leaf_offsets, offsets.data(), offsets.size() * sizeof(std::int32_t), "leaf off");
        }
    }
    Tally terrain, brf, albedo, media_rows;
    if (request.terrain_instance_id >= 0) terrain = tallies.add(bands);
    std::optional<ScopedDeviceBuffer> brf_directions;
    if (brf_run) {
        upload_scoped(brf_directions, brf_units.data(), static_cast<std::size_t>(num_brf_dirs) * 3 * sizeof(float),
                      "brf dirs");
        brf = tallies.add(static_cast<std::uint64_t>(num_brf_dirs) * bands);
        albedo = tallies.add(bands);
    }
    // One row per medium after the triangle rows, in turbid scenes.
    const auto media = static_cast<std::uint64_t>(std::max(setup.block.scene.optical_turbid_medium_count, 0));
    // Medium rows depend on per_leaf here, whereas the flux run returns them for every turbid
    // scene.
    if (request.per_leaf && setup.turbid) media_rows = tallies.add(media * bands);
    // Escaped and incident always, as the other modules return them.
    const Tally escaped = tallies.add(bands);
    const Tally incident = tallies.add(bands);
    const SceneTables tables = scene.tables();
    const double area_per_photon =
        photon_emission_area(tables.repetition, {extent_x, extent_y}, tables.bounds_min, tables.bounds_max) /
        static_cast<double>(request.num_photons);
    check_photon_run_power(tables, bands, sun_choice_probability(request.prob_sun), area_per_photon,
                           request.num_photons);
    // Uses the caller's depth directly, the same value the tail receives below, so the exponents
    // match the paths traced.
    tallies.allocate(photon_tally_exponents(tables, bands, sun_choice_probability(request.prob_sun), area_per_photon,
                                            request.num_photons, request.max_depth),
                     "forward tallies");

    const auto [batch, width] = photon_batch(request.num_photons, bands, programs::kForwardPhotonValues);
    ensure_launch_buffers(batch, 1);
    ensure_photon_spectrum_buffer(*this, batch, bands, programs::kForwardPhotonValues);

    programs::ForwardLaunchTail tail;
    fill_photon_common(tail, *this, batch, bands, request.max_depth, programs::kBackwardRouletteDepth);
    tallies.describe(tail);
    tail.grid = tallies.address(fpar);
    tail.grid_direct = tallies.address(fpar_direct);
    tail.grid_diffuse = tallies.address(fpar_diffuse);
    tail.nx = nx;
    tail.ny = ny;
    tail.layers = layers;
    // Cells divide the extent evenly: 30 units over 60 columns give cells 0.5 wide. Heights are
    // not divided this way, as the layers may differ in thickness and go over as a list.
    tail.cell_x = extent_x / static_cast<float>(nx);
    tail.cell_y = extent_y / static_cast<float>(ny);
    tail.layer_heights = layer_heights->address();
    tail.area_per_photon = area_per_photon;
    tail.prob_sun = sun_choice_probability(request.prob_sun);
    tail.leaf = tallies.address(leaf);
    tail.leaf_offsets = leaf_offsets ? leaf_offsets->address() : 0;
    tail.leaf_primitives = leaf.present ? leaf_primitives : 0;
    // Set even if the scene has no triangles, when the leaf address is 0 but medium rows may still
    // be tallied.
    tail.per_leaf = request.per_leaf ? 1 : 0;
    tail.terrain = tallies.address(terrain);
    tail.terrain_instance_id = request.terrain_instance_id;
    tail.batch_photons = static_cast<std::int32_t>(std::min<std::int64_t>(batch, request.num_photons));
    tail.num_brf_dirs = num_brf_dirs;
    // The last height in the list is passed separately as the top of the grid, so the list has to
    // run upwards.
    tail.top_height = request.layer_heights.back();
    tail.brf_directions = brf_directions ? brf_directions->address() : 0;
    tail.media = tallies.address(media_rows);
    tail.brf = tallies.address(brf);
    tail.albedo = tallies.address(albedo);
    tail.escaped = tallies.address(escaped);
    tail.incident = tallies.address(incident);

    const auto dispatch_clock = std::chrono::steady_clock::now();
    const std::int32_t batches = run_photon_batches(
        *this, setup.block, tail, setup.turbid, request.num_photons, batch, width, forward_pipelines_[c],
        context_->stream(), forward_sbt_, request.progress, dispatch_clock, {"params fwd", "launch fwd", "sync fwd"});
    console_printf("Forward: %lld photons (%d batches), %dx%dx%d grid, %d bands = %f ms\n",
                   static_cast<long long>(request.num_photons), batches, nx, ny, layers, bands,
                   milliseconds_since(dispatch_clock));

    // As in the flux run, no tally is read until the shared overflow count has been found to be
    // zero.
    tallies.check_range("download forward overflow");
    result.grid = tallies.download(fpar, "download fpar");
    if (request.decompose) {
        result.grid_direct = tallies.download(fpar_direct, "download fpar direct");
        result.grid_diffuse = tallies.download(fpar_diffuse, "download fpar diffuse");
    }
    if (leaf.present) result.leaf = tallies.download(leaf, "download leaf");
    // With per_leaf in a turbid scene that has no triangles, result.leaf is still empty here and
    // ends up holding the medium rows alone.
    if (media_rows.present) {
        const std::vector<float> medium_rows = tallies.download(media_rows, "download forward media");
        result.leaf.insert(result.leaf.end(), medium_rows.begin(), medium_rows.end());
    }
    if (terrain.present) result.terrain = tallies.download(terrain, "download terrain");
    if (brf_run) {
        result.brf = tallies.download(brf, "download brf");
        result.albedo = tallies.download(albedo, "download albedo");
    }
    result.escaped = tallies.download(escaped, "download forward escape");
    result.incident = tallies.download(incident, "download forward incident");
    return result;
}

}  // namespace orvik::optix
