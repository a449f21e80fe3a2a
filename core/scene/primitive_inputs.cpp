/*
 * Checks and holds the thermal and SIF inputs of a scene, and publishes temperatures and
 * fluorescence as slots of a process StateField table. A publishing setter builds its data under
 * the next revision, hands it to the table and updates the members only after that call returns,
 * so an exception leaves them untouched. Emissivities and per-instance data are stored without a
 * slot. The scene's size is passed to each call and not kept, so check_input_sizes has to run
 * again once geometry has changed. Primitive and instance spectra share one band count, so setting
 * either kind affects how the other is measured.
 */
#include "core/scene/primitive_inputs.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace orvik {

namespace {

using turbid::ProcessStateFieldSlotId;

constexpr std::uint8_t kEnergyBalanceProducer = static_cast<std::uint8_t>(turbid::StateFieldProducer::energy_balance);

// Returns a * b, or false when the product does not fit 64 bits (no array can
// hold that many values, so the caller reports a length mismatch).
bool checked_product(std::initializer_list<std::uint64_t> factors, std::uint64_t& product) {
    product = 1;
    // Multiplies left to right and stops at the first overflow, even if a later factor is 0. After
    // false, `product` holds a wrapped value that must not be used.
    for (std::uint64_t f : factors) {
        if (__builtin_mul_overflow(product, f, &product)) return false;
    }
    return true;
}

// A zero factor makes the expected length 0, so only an empty vector then fits. An overflowing
// product counts as a mismatch.
bool has_length(const std::vector<float>& values, std::initializer_list<std::uint64_t> factors) {
    std::uint64_t expected = 0;
    return checked_product(factors, expected) && values.size() == expected;
}

// StateField element counts are signed 32-bit; a larger scene cannot publish.
std::int32_t element_count(std::uint64_t n_primitives) {
    // The limit is 2147483647; without this test the cast below could turn a larger count into a
    // negative one.
    if (n_primitives > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error("primitive count exceeds native device indexing");
    }
    return static_cast<std::int32_t>(n_primitives);
}

}  // namespace

ScenePrimitiveInputs::ScenePrimitiveInputs(std::string backend_label)
    : label_(std::move(backend_label)), process_table_(turbid::make_process_state_field_table()) {
    // Value-initialised rows would read 0, which is a valid row position; -1 marks every slot as
    // absent until register_slots supplies the positions.
    process_field_rows_.fill(-1);
}

// Written out because the process table is cloned instead of having its handle copied, which keeps
// later publications in one object out of the other. A member added to the class must also be
// added to this list, or copies will silently hold its default.
ScenePrimitiveInputs::ScenePrimitiveInputs(const ScenePrimitiveInputs& other)
    : label_(other.label_), name_source_field_lengths_(other.name_source_field_lengths_),
      name_setter_in_messages_(other.name_setter_in_messages_), thermal_mode_(other.thermal_mode_),
      sif_only_mode_(other.sif_only_mode_), emission_mode_(other.emission_mode_),
      band_wavelengths_nm_(other.band_wavelengths_nm_), temperatures_k_(other.temperatures_k_),
      emissivities_(other.emissivities_), sif_spectra_sided_(other.sif_spectra_sided_),
      n_sif_bands_(other.n_sif_bands_), matrix_set_id_(other.matrix_set_id_),
      sif_spectra_flag_(other.sif_spectra_flag_), instance_thermal_(other.instance_thermal_),
      instance_sif_spectra_(other.instance_sif_spectra_), instance_sif_sources_(other.instance_sif_sources_),
      process_table_(turbid::clone_or_make_process_state_field_table(other.process_table_)),
      process_field_rows_(other.process_field_rows_), process_descriptor_base_(other.process_descriptor_base_),
      process_field_revision_(other.process_field_revision_) {}

ScenePrimitiveInputs& ScenePrimitiveInputs::operator=(const ScenePrimitiveInputs& other) {
    if (this != &other) {
        // The copy is completed before this object is touched, so an exception while copying
        // leaves it unchanged; the move that follows is noexcept.
        ScenePrimitiveInputs copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Joins label and text without a separator, so each text passed in starts with its own space.
void ScenePrimitiveInputs::refuse(const char* what) const { throw std::invalid_argument(label_ + what); }

// Supplies the separator itself, so `what` has no leading space here, unlike in refuse. The flag
// changes the exception type as well as the text, which matters to callers that catch by type.
void ScenePrimitiveInputs::refuse_source_fields(const char* what) const {
    if (name_setter_in_messages_) {
        throw std::runtime_error(std::string("set_instance_sif_source_fields: ") + what);
    }
    throw std::invalid_argument(label_ + " instance SIF source fields: " + what);
}

namespace {

bool all_within(const std::vector<float>& values, float lo, float hi) {
    // NaN fails both comparisons and is refused. An empty vector passes, so lengths need a check
    // of their own.
    return std::all_of(values.begin(), values.end(), [&](float v) { return v >= lo && v <= hi; });
}

// As the upper bound in all_within this lets every finite value through and stops positive
// infinity.
constexpr float kLargestFloat = std::numeric_limits<float>::max();

}  // namespace

// --- modes -------------------------------------------------------------------

void ScenePrimitiveInputs::set_thermal_mode(bool enabled, std::vector<float> wavelengths_nm) {
    // min() is the smallest positive normal float, so zero, negative and subnormal values are
    // refused. The list is checked even when `enabled` is false, and an empty list is accepted.
    if (!all_within(wavelengths_nm, std::numeric_limits<float>::min(), kLargestFloat)) {
        refuse(" thermal band wavelengths must be finite and positive (nm)");
    }
    thermal_mode_ = enabled;
    // SIF-only mode takes precedence: enabling thermal during it only records the flag, which
    // set_sif_only_mode(false) later turns into thermal mode. Disabling thermal likewise leaves a
    // SIF-only mode alone.
    if (enabled && !sif_only_mode_) {
        emission_mode_ = EmissionMode::thermal;
    } else if (!enabled && emission_mode_ == EmissionMode::thermal) {
        emission_mode_ = EmissionMode::optical;
    }
    band_wavelengths_nm_ = std::move(wavelengths_nm);
}

void ScenePrimitiveInputs::set_sif_only_mode(bool enabled) {
    sif_only_mode_ = enabled;
    emission_mode_ = enabled ? EmissionMode::sif_only : (thermal_mode_ ? EmissionMode::thermal : EmissionMode::optical);
}

void ScenePrimitiveInputs::reset_modes() {
    thermal_mode_ = false;
    sif_only_mode_ = false;
    emission_mode_ = EmissionMode::optical;
    band_wavelengths_nm_.clear();
}

// --- per-primitive inputs -------------------------------------------------------

void ScenePrimitiveInputs::set_primitive_temperatures(std::vector<float> temperatures_k, std::uint64_t n_primitives) {
    if (temperatures_k.size() != n_primitives) refuse(" primitive temperature count must equal n_primitives()");
    // Kept local until the slot is accepted, so a refused publication does not use up a revision.
    const std::uint64_t revision = process_field_revision_ + 1;
    const turbid::StateFieldDescriptor descriptor = turbid::make_state_field_descriptor(
        kEnergyBalanceProducer, 1, revision, turbid::kStateFieldScalar,
        static_cast<std::int32_t>(turbid::StateFieldQuantity::temperature),
        static_cast<std::int32_t>(turbid::StateFieldDomain::primitive), 0, element_count(n_primitives), 1);
    // Publish first: the slot checks finiteness and counts, and only an accepted
    // publication may replace the stored temperatures.
    process_table_->set_slot(static_cast<std::uint64_t>(ProcessStateFieldSlotId::temperature), descriptor,
                             temperatures_k);
    // Moved only now because set_slot above still needs the values.
    temperatures_k_ = std::move(temperatures_k);
    process_field_revision_ = revision;
}

void ScenePrimitiveInputs::clear_primitive_temperatures() {
    // Assigning a fresh vector gives up the old buffer, which clear() would keep as capacity.
    temperatures_k_ = std::vector<float>();
    process_table_->clear_slot(static_cast<std::uint64_t>(ProcessStateFieldSlotId::temperature));
}

ScenePrimitiveInputs::ThermalSnapshot ScenePrimitiveInputs::snapshot_thermal_inputs() const {
    // Vectors and slot are taken by value, so later publications do not alter the snapshot.
    return {temperatures_k_, emissivities_,
            process_table_->slot(static_cast<std::size_t>(ProcessStateFieldSlotId::temperature))};
}

// Puts the values back without checking them against a scene size, so the snapshot should come
// from the same scene with the same primitive count.
void ScenePrimitiveInputs::restore_thermal_inputs(ThermalSnapshot snapshot) {
    temperatures_k_ = std::move(snapshot.temperatures_k);
    emissivities_ = std::move(snapshot.emissivities);
    process_table_->restore_slot(static_cast<std::size_t>(ProcessStateFieldSlotId::temperature),
                                 std::move(snapshot.temperature_slot));
}

void ScenePrimitiveInputs::set_primitive_emissivities(std::vector<float> emissivities, std::uint64_t n_primitives) {
    if (emissivities.size() != n_primitives) refuse(" primitive emissivity count must equal n_primitives()");
    // Both ends are allowed: 0 and 1 pass, while NaN is refused.
    if (!all_within(emissivities, 0.0f, 1.0f)) refuse(" primitive emissivities must lie in [0, 1]");
    emissivities_ = std::move(emissivities);
}

void ScenePrimitiveInputs::set_primitive_sif_spectra_sided(std::vector<float> normal_face,
                                                           std::vector<float> reverse_face, std::int32_t n_sif_bands,
                                                           std::uint64_t n_primitives) {
    // Where messages name the setter, no bands is an incomplete publication,
    // which the publication below refuses before anything is stored.
    if (n_sif_bands < 0 || (n_sif_bands == 0 && !name_setter_in_messages_)) {
        refuse(" SIF band count must be positive");
    }
    // The negative case is already refused, so this cast cannot wrap to a huge count.
    const auto bands = static_cast<std::uint64_t>(n_sif_bands);
    if (!has_length(normal_face, {bands, n_primitives}) || !has_length(reverse_face, {bands, n_primitives})) {
        refuse(" sided primitive SIF spectra must each equal bands * n_primitives()");
    }
    // Joined before the publication, which takes both faces by move. With 3 bands and 10
    // primitives the result has 60 values and the reverse face starts at index 30.
    std::vector<float> sided;
    sided.reserve(normal_face.size() + reverse_face.size());
    sided.insert(sided.end(), normal_face.begin(), normal_face.end());
    sided.insert(sided.end(), reverse_face.begin(), reverse_face.end());

    const std::uint64_t revision = process_field_revision_ + 1;
    // The publication is all-or-nothing and refuses non-finite values and an
    // empty scene; store only after it was accepted.
    turbid::publish_preassembled_fluorescence_source(process_table_, element_count(n_primitives), n_sif_bands,
                                                     std::move(normal_face), std::move(reverse_face), revision);
    sif_spectra_sided_ = std::move(sided);
    // This count also measures the stored instance spectra. If those hold 15 values for 3 bands
    // and 5 instances, a change to 4 bands makes check_input_sizes expect 20 and throw.
    n_sif_bands_ = n_sif_bands;
    process_field_revision_ = revision;
    // 0 stands for plain spectra without a matrix set, as distinct from -1 for no fluorescence at
    // all.
    matrix_set_id_ = 0;
    sif_spectra_flag_ = true;
}

void ScenePrimitiveInputs::set_primitive_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands,
                                                     std::uint64_t n_primitives) {
    // The copy needs its own statement before the call, since `spectra` is moved from in the
    // argument list.
    std::vector<float> reverse = spectra;
    set_primitive_sif_spectra_sided(std::move(spectra), std::move(reverse), n_sif_bands, n_primitives);
}

void ScenePrimitiveInputs::set_primitive_fluorescence_state_sided(
    std::vector<float> normal_face, std::vector<float> reverse_face, std::int32_t n_sif_bands, std::vector<float> apar,
    std::int32_t n_apar_bands, std::vector<float> absorption_partition, std::vector<float> fluorescence_yield,
    std::int32_t matrix_set_id, std::uint64_t n_primitives) {
    turbid::PrimitiveFluorescenceState state;
    // Throws for an oversized scene before anything is published. The array lengths are not
    // compared here; the arrays go to the publication together with the counts they belong to.
    state.elements = element_count(n_primitives);
    state.apar_bands = n_apar_bands;
    state.sif_bands = n_sif_bands;
    state.matrix_set_id = matrix_set_id;
    state.apar = std::move(apar);
    state.absorption_partition = std::move(absorption_partition);
    state.fluorescence_yield = std::move(fluorescence_yield);
    state.sif_normal_face = std::move(normal_face);
    state.sif_reverse_face = std::move(reverse_face);
    const std::uint64_t revision = process_field_revision_ + 1;
    turbid::publish_primitive_fluorescence_state(process_table_, std::move(state), revision);
    // Reached only when the publication did not throw, so revision, band count and matrix set id
    // change together with the slots.
    process_field_revision_ = revision;
    n_sif_bands_ = n_sif_bands;
    matrix_set_id_ = matrix_set_id;
    sif_spectra_flag_ = false;
}

void ScenePrimitiveInputs::clear_primitive_sif_spectra() {
    sif_spectra_sided_ = std::vector<float>();
    n_sif_bands_ = 0;
    // Covers the fluorescence slots only; the temperature slot keeps its publication.
    for (auto slot : {ProcessStateFieldSlotId::apar, ProcessStateFieldSlotId::absorption_partition,
                      ProcessStateFieldSlotId::fluorescence_yield, ProcessStateFieldSlotId::sif_normal_face,
                      ProcessStateFieldSlotId::sif_reverse_face}) {
        process_table_->clear_slot(static_cast<std::uint64_t>(slot));
    }
    matrix_set_id_ = -1;
    sif_spectra_flag_ = false;
    // The process rows of the PropertyField table change with the slots.
    ++process_field_revision_;
}

// --- per-instance inputs ----------------------------------------------------------

void ScenePrimitiveInputs::set_instance_turbid_thermal_state(InstanceTurbidThermalState state,
                                                             std::uint64_t num_instances) {
    // The arrays are parallel: index i in all four describes instance i, so a single short array
    // refuses the whole state.
    if (state.temperature_sunlit_k.size() != num_instances || state.temperature_shaded_k.size() != num_instances ||
        state.sunlit_fraction.size() != num_instances || state.emissivity.size() != num_instances) {
        refuse(" instance turbid thermal state: every array length must equal num_instances()");
    }
    if (!all_within(state.temperature_sunlit_k, std::numeric_limits<float>::min(), kLargestFloat) ||
        !all_within(state.temperature_shaded_k, std::numeric_limits<float>::min(), kLargestFloat)) {
        refuse(" instance turbid thermal state: temperatures must be finite and positive (K)");
    }
    if (!all_within(state.sunlit_fraction, 0.0f, 1.0f) || !all_within(state.emissivity, 0.0f, 1.0f)) {
        refuse(" instance turbid thermal state: sunlit fractions and emissivities must lie in [0, 1]");
    }
    instance_thermal_ = std::move(state);
}

void ScenePrimitiveInputs::clear_instance_turbid_thermal_state() { instance_thermal_ = InstanceTurbidThermalState{}; }

void ScenePrimitiveInputs::set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands,
                                                    std::uint64_t num_instances) {
    if (n_sif_bands <= 0) refuse(" instance SIF band count must be positive");
    if (!has_length(spectra, {static_cast<std::uint64_t>(n_sif_bands), num_instances})) {
        refuse(" instance SIF spectrum size must equal bands * num_instances()");
    }
    instance_sif_spectra_ = std::move(spectra);
    // Replaces the band count that the primitive faces are measured by too, so both kinds of
    // spectra must use the same number of bands.
    n_sif_bands_ = n_sif_bands;
}

void ScenePrimitiveInputs::clear_instance_sif_spectra(bool keep_band_count) {
    instance_sif_spectra_ = std::vector<float>();
    if (!keep_band_count) n_sif_bands_ = 0;
}

void ScenePrimitiveInputs::set_instance_sif_source_fields(InstanceSifSourceFields fields, std::int32_t n_sif_bands,
                                                          std::uint64_t num_instances) {
    const std::int32_t stride = fields.spatial_cell_stride;
    // Checked first because the casts below would turn negative values into huge unsigned factors.
    if (n_sif_bands < 1 || stride < 1 || fields.orientation_theta_bins < 1 || fields.orientation_phi_bins < 1) {
        refuse_source_fields("dimensions must be positive");
    }
    const auto b = static_cast<std::uint64_t>(n_sif_bands);
    const auto s = static_cast<std::uint64_t>(stride);
    const auto n = num_instances;
    std::uint64_t o = 0;
    // Values per instance over all orientation bins and bands. Three 31-bit factors can exceed 64
    // bits, hence the separate o_ok. For 4 theta bins, 8 phi bins and 3 bands, o is 96; with
    // stride 10 and 5 instances the spatial array needs 150 values, the orientation array 480 and
    // the joint array 4800.
    const bool o_ok = checked_product({static_cast<std::uint64_t>(fields.orientation_theta_bins),
                                       static_cast<std::uint64_t>(fields.orientation_phi_bins), b},
                                      o);
    // The first array that is off, in argument order.
    const char* off = nullptr;
    if (!has_length(fields.spatial_spectra, {b, s, n})) {
        off = " instance SIF spatial spectra size mismatch";
    } else if (!o_ok || !has_length(fields.orientation_spectra, {o, n})) {
        // An overflowed `o` is caught here, so the joint check in the next branch can rely on it.
        off = " instance SIF orientation spectra size mismatch";
    } else if (!has_length(fields.joint_spectra, {o, s, n})) {
        // The joint size is already verified at this point, so comparing the two sizes is enough
        // for the direct array.
        off = " instance SIF joint spectra size mismatch";
    } else if (fields.direct_joint_spectra.size() != fields.joint_spectra.size()) {
        off = " instance SIF direct joint spectra size mismatch";
    } else if (!has_length(fields.bounds_min, {3, n}) || !has_length(fields.bounds_max, {3, n}) ||
               fields.grid_dims.size() != 3 * n) {
        off = " instance SIF bounds / grid dims size mismatch";
    }
    if (off != nullptr) {
        // Neither refusal returns, so the loop below can index grid_dims for every instance.
        if (name_source_field_lengths_) refuse(off);
        refuse_source_fields("array length mismatch");
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::int32_t* dims = fields.grid_dims.data() + 3 * i;
        if (dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0) refuse_source_fields("invalid instance grid");
        // Each factor is below 2^31, so two products fit 64 bits; stop before the third can overflow.
        std::uint64_t cells = static_cast<std::uint64_t>(dims[0]) * static_cast<std::uint64_t>(dims[1]);
        // Every instance has room for s cells, and its grid may use fewer. With s = 10, a 3 x 3 x
        // 1 grid (9 cells) passes and 3 x 3 x 2 (18) is refused. Stopping after two factors is
        // correct because dims[2] is at least 1 and cannot shrink the product.
        if (cells > s) refuse_source_fields("invalid instance grid");
        cells *= static_cast<std::uint64_t>(dims[2]);
        if (cells > s) refuse_source_fields("invalid instance grid");
    }
    instance_sif_sources_ = std::move(fields);
}

void ScenePrimitiveInputs::check_input_sizes(std::uint64_t n_primitives, std::uint64_t num_instances) const {
    // An empty array means the input is not set, which fits any scene.
    const auto fits = [](std::size_t size, std::uint64_t expected) { return size == 0 || size == expected; };
    // Clamped so that a negative count cannot become a huge unsigned factor.
    const auto bands = static_cast<std::uint64_t>(std::max(n_sif_bands_, 0));
    const auto stale = [this](const char* what) {
        throw std::runtime_error(label_ + " " + what + " have an invalid length");
    };
    if (!fits(temperatures_k_.size(), n_primitives)) stale("primitive temperatures");
    if (!fits(emissivities_.size(), n_primitives)) stale("primitive emissivities");
    // Twice the band count because both faces are stored in one vector: 3 bands and 10 primitives
    // give 60 values, and growing the scene to 12 primitives makes the expected length 72.
    if (!fits(sif_spectra_sided_.size(), 2 * bands * n_primitives)) stale("primitive SIF spectra");
    const InstanceTurbidThermalState& t = instance_thermal_;
    for (const std::vector<float>* values :
         {&t.temperature_sunlit_k, &t.temperature_shaded_k, &t.sunlit_fraction, &t.emissivity}) {
        if (!fits(values->size(), num_instances)) stale("instance turbid thermal states");
    }
    if (!fits(instance_sif_spectra_.size(), bands * num_instances)) stale("instance SIF spectra");
    const InstanceSifSourceFields& f = instance_sif_sources_;
    // The setter sized all source arrays against the same instance count, so the arrays with 3
    // values per instance are enough to reveal that the count has changed since.
    if (!fits(f.bounds_min.size(), 3 * num_instances) || !fits(f.bounds_max.size(), 3 * num_instances) ||
        !fits(f.grid_dims.size(), 3 * num_instances)) {
        stale("instance SIF source fields");
    }
}

void ScenePrimitiveInputs::clear_instance_sif_source_fields() { instance_sif_sources_ = InstanceSifSourceFields{}; }

}  // namespace orvik
