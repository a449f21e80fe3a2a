/*
 * Exercises the thermal-mode and primitive-input methods from Python, on a minimal scene type that
 * offers just what the bindings call. The module and its class are built once and shared, while
 * each snippet passed to run() gets a fresh scene. A failed Python assert reaches C++ as an
 * exception and so fails the test; where C++ does the checking, it reads the variables that the
 * snippet left in the returned scope. The checks cover element order, error types and texts,
 * unchanged state after a refused call, and the number of uploads.
 */
#include "core/bindings/primitive_input_bindings.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

namespace py = pybind11;

namespace {

// The least a scene manager supplies to the bindings: 7 primitives over 3 instances.
struct PrimitiveInputScene {
    // This label opens the count error expected below: "Embree primitive temperature count must
    // equal n_primitives()".
    orvik::ScenePrimitiveInputs inputs{"Embree"};
    // Counts upload requests in place of doing them; Python can read it but not set it.
    int uploads = 0;
    orvik::ScenePrimitiveInputs& primitive_inputs() { return inputs; }
    const orvik::ScenePrimitiveInputs& primitive_inputs() const { return inputs; }
    std::uint64_t n_primitives() const { return 7; }
    // With 3 instances, the (2, 3) array given to the instance call further down holds 6 values, 2
    // for each instance.
    std::uint64_t num_instances() const { return 3; }
    void upload_process_field_descriptors() { ++uploads; }
};

// One module per test binary; the class is registered once.
py::module_& bindings_module() {
    static py::module_::module_def definition;
    // pybind11 refuses to register one C++ type twice, so the module is built in a static
    // initializer, which runs on the first call only.
    static py::module_ m = [] {
        py::module_ mod = py::module_::create_extension_module("primitive_input_bindings_test", nullptr, &definition);
        py::class_<PrimitiveInputScene> cls(mod, "PrimitiveInputScene");
        cls.def(py::init<>());
        cls.def_readonly("uploads", &PrimitiveInputScene::uploads);
        orvik::bindings::bind_thermal_mode_methods(cls);
        orvik::bindings::bind_primitive_input_methods(cls);
        return mod;
    }();
    return m;
}

// Runs Python statements with `m` (the module), `np` and `s` (a fresh scene) in scope.
py::dict run(const std::string& code) {
    py::dict scope;
    scope["m"] = bindings_module();
    scope["np"] = py::module_::import("numpy");
    // The scope acts as the globals of the code, so the names it assigns can be read from the
    // returned dict. The snippet follows a complete line, so it has to start at column zero.
    py::exec("s = m.PrimitiveInputScene()\n" + code, scope);
    return scope;
}

TEST(PrimitiveInputBindings, StridedArraysAreReadInIndexOrder) {
    // The values fall from 313 by twos to 301 without a repeat, so an element read out of order
    // would fail the comparison.
    auto scope =
        run("a = np.arange(14, dtype=np.float32)[::-2] + 300\n"  // a reversed strided view
            "s.set_primitive_temperatures(a)\n"
            "t = s.get_primitive_temperatures()\n");
    py::exec("assert t.dtype == np.float32 and list(t) == list(a), t", scope);
    // Other numeric types convert; the published values are the stored ones.
    run("s.set_primitive_emissivities([1, 1, 1, 1, 1, 1, 0.5])\n"
        "assert list(s.get_primitive_emissivities()) == [1, 1, 1, 1, 1, 1, 0.5]\n");
}

TEST(PrimitiveInputBindings, ShapeAndTypeErrors) {
    struct Case {
        const char* call;
        const char* error;
        // An empty string means that only the exception type is compared.
        const char* message;
    };
    // In the TypeError rows the arguments fit no signature, so the method body does not run; a
    // wrong shape, count or value gets past that point and is refused inside with RuntimeError or
    // ValueError.
    const Case cases[] = {
        {"s.set_primitive_temperatures(np.full((7, 1), 300.0))", "RuntimeError", "temperatures must be 1D"},
        {"s.set_primitive_emissivities(np.float32(0.9))", "RuntimeError", "emissivities must be 1D"},
        {"s.set_primitive_temperatures(np.full(6, 300.0))", "ValueError",
         "Embree primitive temperature count must equal n_primitives()"},
        {"s.set_primitive_temperatures(np.array([300, 300, 300, float('nan'), 300, 300, 300]))", "ValueError",
         "process StateField values must be finite"},
        {"s.set_thermal_mode(True, [8000.0, 'x'])", "RuntimeError", ""},
        {"s.set_instance_sif_spectra(np.zeros(6), 2.0)", "TypeError", ""},  // int arguments refuse floats
        {"s.set_thermal_mode(True, (8000.0,))", "TypeError", ""},          // a list, not a tuple
        {"s.set_instance_sif_spectra('abc', 2)", "TypeError", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        auto scope =
            run(std::string("try:\n    ") + c.call + "\n    err = None\nexcept Exception as e:\n    err = e\n");
        // Python unbinds `e` when the except block ends, so the snippet keeps the exception under
        // `err`, which stays None if nothing was raised.
        py::object err = scope["err"];
        ASSERT_FALSE(err.is_none());
        EXPECT_EQ(py::str(py::type::of(err).attr("__name__")).cast<std::string>(), c.error);
        if (*c.message) {
            EXPECT_EQ(py::str(err).cast<std::string>(), c.message);
        }
    }
}

TEST(PrimitiveInputBindings, RefusedThermalModeChangesNothing) {
    // The second call changes the flag and fails only at its second wavelength, after a valid 1.0.
    // That both old values survive shows that the whole list is converted before anything is
    // stored.
    run("s.set_thermal_mode(True, [8000.0, 9000.0])\n"
        "try:\n"
        "    s.set_thermal_mode(False, [1.0, object()])\n"
        "except RuntimeError:\n"
        "    pass\n"
        "assert s.thermal_mode() is True\n"
        "assert s.band_wavelengths() == [8000.0, 9000.0]\n");
}

TEST(PrimitiveInputBindings, PublicationsRepublishTheFieldRows) {
    auto scope =
        run("s.set_primitive_temperatures(np.full(7, 300.0))\n"
            "s.clear_primitive_temperatures()\n"
            "s.set_primitive_sif_spectra(np.ones(7, np.float32), 1)\n"
            "s.set_primitive_sif_spectra_sided(np.ones(7), np.ones(7), 1)\n"
            "s.set_primitive_fluorescence_state_sided(np.ones(7), np.ones(7), 1, np.ones(7), 1, np.ones(7), "
            "np.ones(7), 0)\n"
            "s.clear_primitive_sif_spectra()\n"
            "s.set_primitive_emissivities(np.ones(7))\n"              // not a publication
            "s.set_instance_sif_spectra(np.ones((2, 3)), 2)\n"       // a 2-D array is read flat
            "try:\n"
            "    s.set_primitive_temperatures(np.full(7, np.inf))\n"  // refused: nothing to republish
            "except ValueError:\n"
            "    pass\n");
    // Nine calls leave six uploads. Only the total is checked, so one call that stopped uploading
    // could be masked by another that started to.
    EXPECT_EQ(scope["s"].attr("uploads").cast<int>(), 6);
}

}  // namespace
