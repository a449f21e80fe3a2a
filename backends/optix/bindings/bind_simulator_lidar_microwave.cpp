// The LiDAR and microwave image methods of Simulator.
#include <pybind11/numpy.h>
#include <pybind11/warnings.h>

#include <stdexcept>
#include <string>

#include "backends/optix/bindings/bind_scene_manager.h"
#include "backends/optix/bindings/bind_simulator.h"
#include "backends/optix/bindings/simulator_turn.h"
#include "core/bindings/checked_array.h"
#include "core/bindings/execution_dict.h"
#include "core/execution_record.h"
#include "core/microwave_request.h"

namespace py = pybind11;

namespace orvik::optix {

namespace microwave_glue {

using FloatArray = bindings::CheckedArray<float, py::array::c_style | py::array::forcecast>;
using IntArray = bindings::CheckedArray<std::int32_t, py::array::c_style | py::array::forcecast>;

// Rows of a two-dimensional parameter array; the first `columns` values of
// each row, then `fill(row, column)` for the missing ones.
template <typename Fill>
void add_rows(std::vector<MwMaterial>& out, const FloatArray& array, std::int32_t kind, py::ssize_t columns,
              Fill fill) {
    // An empty array of any rank means no rows of this kind. The test must come before the rank
    // check, or the one-dimensional empty default would be refused.
    if (array.size() == 0) return;
    const auto rows = array.unchecked<2>();  // refuses other ranks with ValueError
    for (py::ssize_t r = 0; r < rows.shape(0); ++r) {
        MwMaterial material;
        material.kind = kind;
        for (py::ssize_t c = 0; c < columns; ++c) {
            // Columns beyond `columns` are ignored and missing ones are filled, so narrower and
            // wider rows are both accepted. With 12 columns wanted and 10 given, c = 10 and c = 11
            // come from fill.
            material.params[c] = c < rows.shape(1) ? rows(r, c) : fill(rows, r, c);
        }
        out.push_back(std::move(material));
    }
}

// Copies the first count values of a table, in row-major order and whatever its rank. A longer
// table is accepted and its tail dropped; a shorter one is refused, because the copy would read
// past its end.
std::vector<float> first_values(const py::handle& source, std::uint64_t count) {
    const FloatArray values = bindings::checked_array_argument<float>(source, "microwave sampling table");
    if (static_cast<std::uint64_t>(values.size()) < count) {
        throw std::runtime_error("microwave sampling table has fewer values than the Mueller table's cells");
    }
    return {values.data(), values.data() + count};
}

// Entry i of a table list read into material (nothing for a missing entry
// or None).
void read_tables(MwMaterial& material, const py::list& luts, std::size_t i, bool trunk) {
    // The list may be shorter than the material rows: with three rows and one entry, the second
    // and third rows get no table. Entries beyond the last row are never looked at.
    if (i >= luts.size() || luts[i].is_none()) return;
    const py::tuple entry = py::tuple(luts[i]);
    // Checked here because entries 0, 1 and 2 are read below; a fourth one is optional and matters
    // for trunks only.
    if (entry.size() < 3) throw py::index_error("tuple index out of range");
    const FloatArray mueller = bindings::checked_array_argument<float>(entry[0], "mueller_lut");
    // The rank is tested first, so shape(3) and shape(4) are asked only of an array that has them.
    if (mueller.ndim() != 5 || mueller.shape(3) != 4 || mueller.shape(4) != 4) {
        throw std::runtime_error(trunk ? "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)"
                                       : "mueller_lut must be 5-D (cti,cts,dphi,4,4)");
    }
    material.n_cti = static_cast<std::int32_t>(mueller.shape(0));
    material.n_cts = static_cast<std::int32_t>(mueller.shape(1));
    material.n_dphi = static_cast<std::int32_t>(mueller.shape(2));
    // The cast makes the product 64-bit, so large tables do not overflow a 32-bit integer. For a
    // table of shape (3, 4, 8, 4, 4), cells is 12, so entry 1 must have at least 12 values and
    // entry 2 at least 12 * 8 = 96.
    const std::uint64_t cells = static_cast<std::uint64_t>(material.n_cti) * material.n_cts;
    // FloatArray is C-contiguous, so the whole five-dimensional table can be copied as one run: 3
    // * 4 * 8 * 16 = 1536 floats for the shape above. The material owns its copies and needs no
    // Python memory during the launch.
    material.mueller_lut.assign(mueller.data(), mueller.data() + mueller.size());
    material.cdf_cts = first_values(entry[1], cells);
    material.cdf_dphi = first_values(entry[2], cells * material.n_dphi);
    // A tuple of three entries or a None in fourth place leaves the specular table of the trunk
    // unset, while the sampling tables already read stay in use.
    if (trunk && entry.size() >= 4 && !entry[3].is_none()) {
        const FloatArray specular = bindings::checked_array_argument<float>(entry[3], "trunk specular_mueller");
        if (specular.ndim() != 3 || specular.shape(1) != 4 || specular.shape(2) != 4) {
            throw std::runtime_error("trunk specular_mueller must be 3-D (n_cos, 4, 4)");
        }
        material.n_cos = static_cast<std::int32_t>(specular.shape(0));
        material.specular_mueller.assign(specular.data(), specular.data() + specular.size());
    }
}

// Turns the Python arguments of both microwave methods into one request that owns all its data, so
// the launch can run without the interpreter lock. Materials are appended as soil rows, then
// vegetation, then trunks. That order fixes each material's index, so changing it would change
// which material a material_map entry means.
MicrowaveRequest make_request(float frequency, std::int32_t n_channels, std::int32_t spp, std::int32_t max_depth,
                              float air_temperature, bool include_atmosphere, float atm_tau, const FloatArray& soil,
                              const FloatArray& veg, const FloatArray& trunk, const IntArray& material_map,
                              const py::list& veg_luts, const py::list& trunk_luts, const char* trunk_columns) {
    MicrowaveRequest request;
    request.frequency = frequency;
    request.n_channels = n_channels;
    request.spp = spp;
    request.max_depth = max_depth;
    request.air_temperature = air_temperature;
    request.atm_tau = atm_tau;
    request.include_atmosphere = include_atmosphere ? 1 : 0;
    // Soil rows are read as 12 values. A row with 10 columns gets 0.008 for column 10 and 0.04 for
    // column 11.
    add_rows(request.materials, soil, kMicrowaveSoil, 12,
             [](const auto&, py::ssize_t, py::ssize_t c) { return c == 10 ? 0.008f : 0.04f; });
    // Remembers where the vegetation starts, so that table i belongs to vegetation row i and not
    // to material i. After 2 soil rows, material 2 takes veg_luts[0].
    const std::size_t first_veg = request.materials.size();
    // A missing vegetation column repeats the row's first value. Column 0 exists whenever this
    // runs, because an array without columns is empty and was already skipped.
    add_rows(request.materials, veg, kMicrowaveVegetation, 8,
             [](const auto& rows, py::ssize_t r, py::ssize_t) { return rows(r, 0); });
    for (std::size_t i = first_veg; i < request.materials.size(); ++i) {
        read_tables(request.materials[i], veg_luts, i - first_veg, false);
    }
    // Trunk rows have no usable defaults for missing columns, so fewer than 7 is an error worded
    // by the caller. ndim is tested before shape(1), which a one-dimensional array does not have.
    // The fill value 0 below is therefore never used.
    if (trunk.size() > 0 && (trunk.ndim() != 2 || trunk.shape(1) < 7)) throw std::runtime_error(trunk_columns);
    const std::size_t first_trunk = request.materials.size();
    add_rows(request.materials, trunk, kMicrowaveTrunk, 7, [](const auto&, py::ssize_t, py::ssize_t) { return 0.0f; });
    for (std::size_t i = first_trunk; i < request.materials.size(); ++i) {
        read_tables(request.materials[i], trunk_luts, i - first_trunk, true);
    }
    // An empty map leaves request.material_map empty. For the rest, unchecked<1> refuses other
    // ranks, and the C-contiguous type lets the values be copied as one pointer range.
    if (material_map.size() > 0) {
        const auto map = material_map.unchecked<1>();
        request.material_map.assign(map.data(0), map.data(0) + map.shape(0));
    }
    return request;
}

// Copies the film into a new array of shape (height, width, n_channels) and adds the execution
// record under its own key. The film must already be in that order, with the channels of a pixel
// side by side, as the copy is linear.
py::dict payload(const std::vector<float>& film, const SceneManager& scene, std::int32_t n_channels,
                 NativeWorkflow workflow, const char* executor) {
    const SensorDescription& sensor = scene.sensor();
    py::array_t<float> image({static_cast<py::ssize_t>(sensor.height), static_cast<py::ssize_t>(sensor.width),
                              static_cast<py::ssize_t>(n_channels)});
    // Guards the copy below, which writes as many values as the film has. A sensor 200 wide and
    // 100 high with 2 channels needs exactly 40000.
    if (static_cast<std::size_t>(image.size()) != film.size()) {
        throw std::runtime_error("microwave film does not match the sensor image");
    }
    std::copy(film.begin(), film.end(), image.mutable_data());
    py::dict out;
    out["payload"] = image;
    out["_execution"] = bindings::make_execution_dict(native_execution_record(kNativeBackendOptix, workflow, executor));
    return out;
}

// Warns of each vegetation row whose albedo no Mueller table puts to use.
void warn_of_unused_albedos(const MicrowaveRequest& request) {
    std::size_t vegetation = 0;
    for (const MwMaterial& m : request.materials) {
        if (m.kind != kMicrowaveVegetation) continue;
        const bool table = !m.mueller_lut.empty() && m.n_cti > 0 && m.n_cts > 0 && m.n_dphi > 0;
        // The number given to the message counts vegetation rows only, from 0, so it matches the
        // row of mw_veg_params: after 2 soil rows, material 2 is reported as row 0. It advances
        // for rows that cause no warning too.
        const std::string message = unused_vegetation_albedo_warning(vegetation++, m.params[1], table);
        if (!message.empty()) py::warnings::warn(message.c_str(), PyExc_UserWarning, 1);
    }
}

// Builds the request with the interpreter lock held, launches without it, and warns last.
py::dict simulate_microwave(Simulator& simulator, SceneManager& scene, float frequency, std::int32_t n_channels,
                            std::int32_t spp, std::int32_t max_depth, float air_temperature, bool include_atmosphere,
                            float atm_tau, const FloatArray& soil, const FloatArray& veg, const FloatArray& trunk,
                            const IntArray& material_map, const py::list& veg_luts, const py::list& trunk_luts,
                            const py::object&) {
    const SimulatorTurn turn(simulator, scene);
    // The request is complete before the scene is pinned, so malformed arrays or tables are
    // refused without a launch.
    const MicrowaveRequest request =
        make_request(frequency, n_channels, spp, max_depth, air_temperature, include_atmosphere, atm_tau, soil, veg,
                     trunk, material_map, veg_luts, trunk_luts,
                     "mw_trunk_params must have 7 columns (radius, length, moisture, temperature, ax_x, ax_y, ax_z)");
    const SceneDescription::QueryPin pin(scene);
    // The launch is an argument of payload, so the interpreter lock is back when payload creates
    // the array. The sensor size is read after the run, with the scene still pinned.
    py::dict image =
        payload(bindings::without_python_lock([&] { return simulator.simulate_microwave(scene, request); }), scene,
                n_channels, kNativeWorkflowPassiveMicrowave, "optix.cuda.passive_microwave");
    // Comes after the launch, so a failed run reports its own error and not this warning first.
    // Under a Python filter that turns warnings into errors, this line raises and the finished
    // image is dropped.
    warn_of_unused_albedos(request);
    return image;
}

// Follows the same path as the passive method, but with include_atmosphere fixed to true, so
// atm_tau is the only atmospheric setting a caller has here.
py::dict simulate_active_microwave(Simulator& simulator, SceneManager& scene, float frequency, std::int32_t n_channels,
                                   std::int32_t spp, std::int32_t max_depth, float air_temperature, float atm_tau,
                                   const FloatArray& soil, const FloatArray& veg, const FloatArray& trunk,
                                   const IntArray& material_map, const py::list& veg_luts, const py::list& trunk_luts) {
    const SimulatorTurn turn(simulator, scene);
    const MicrowaveRequest request =
        make_request(frequency, n_channels, spp, max_depth, air_temperature, true, atm_tau, soil, veg, trunk,
                     material_map, veg_luts, trunk_luts, "mw_trunk_params must have 7 columns (active path)");
    const SceneDescription::QueryPin pin(scene);
    py::dict image =
        payload(bindings::without_python_lock([&] { return simulator.simulate_active_microwave(scene, request); }),
                scene, n_channels, kNativeWorkflowActiveMicrowave, "optix.cuda.active_microwave");
    // Same place as in the passive method: after the launch, with the interpreter lock held, which
    // issuing a Python warning needs.
    warn_of_unused_albedos(request);
    return image;
}

}  // namespace microwave_glue

void bind_simulator_lidar_microwave_methods(py::class_<Simulator>& cls) {
    using namespace microwave_glue;
    bind_simulator_lidar_method(cls);
    // Zero-length arrays as defaults mean "no materials of this kind" and "no map", so
    // make_request needs no None handling for them.
    const FloatArray no_floats(std::vector<py::ssize_t>{0});
    const IntArray no_ints(std::vector<py::ssize_t>{0});
    cls.def("simulate_microwave", &microwave_glue::simulate_microwave, py::arg("scene"), py::arg("frequency") = 1.4e9,
            py::arg("n_channels") = 2, py::arg("spp") = 64, py::arg("max_depth") = 8,
            py::arg("air_temperature") = 293.0, py::arg("include_atmosphere") = true, py::arg("atm_tau") = 0.01f,
            py::arg("mw_soil_params") = no_floats, py::arg("mw_veg_params") = no_floats,
            py::arg("mw_trunk_params") = no_floats, py::arg("material_map") = no_ints,
            py::arg("mw_veg_mueller_luts") = py::list(), py::arg("mw_trunk_mueller_luts") = py::list(),
            py::arg("_mw_veg_lut_dims") = py::none(),
            "Run passive microwave simulation.\n\nReturns numpy array of shape [height, width, n_channels] with "
            "brightness temperature (K).\nn_channels: 1=total, 2=H+V, 4=full Stokes.\natm_tau: nadir atmospheric "
            "optical depth (0 = no atmosphere).\nmw_soil_params: float32[n_soil_mats, 10] with MwSoilParams "
            "fields.\nmw_trunk_params: float32[n_trunk_mats, 7] with MwTrunkParams fields (radius, length, "
            "moisture, temperature, axis_xyz).\nmw_trunk_mueller_luts: list of trunk Mie Mueller LUT tuples (or "
            "None per entry); same shape as mw_veg_mueller_luts. None \u2192 kernel uses Fresnel "
            "fallback.\nmaterial_map: int32[n_optical_mats] mapping optical \u2192 MW material index (-1 = none).");
    // These defaults differ from those of the passive method, among them the frequency, four
    // channels in place of two, and max_depth 1 in place of 8.
    cls.def("simulate_active_microwave", &microwave_glue::simulate_active_microwave, py::arg("scene"),
            py::arg("frequency") = 4.35e8, py::arg("n_channels") = 4, py::arg("spp") = 64, py::arg("max_depth") = 1,
            py::arg("air_temperature") = 293.0, py::arg("atm_tau") = 0.005f, py::arg("mw_soil_params") = no_floats,
            py::arg("mw_veg_params") = no_floats, py::arg("mw_trunk_params") = no_floats,
            py::arg("material_map") = no_ints, py::arg("mw_veg_mueller_luts") = py::list(),
            py::arg("mw_trunk_mueller_luts") = py::list(),
            "Run active monostatic-SAR sigma0 simulation.\n\nReturns numpy array of shape [height, width, "
            "n_channels].\nn_channels: 1=total power, 4=HH/HV/VH/VV (Sinclair scattering matrix powers, NOT Stokes "
            "IQUV).\nOutput is linear sigma0 (dimensionless backscatter coefficient); convert to dB via "
            "10*log10().\nT1 MVP: single-bounce (max_depth=1); multi-bounce / volume scattering are follow-ons.");
}

}  // namespace orvik::optix
