/*
 * Calls set_field_program_requirements from Python, as a user of the bindings would, and then
 * inspects the C++ state behind the scene object. An embedded module binds a minimal scene class,
 * each test starts with a new instance of it, and call() turns any Python exception into text.
 * Python and native() reach the same object, so a test can compare the error reported with the
 * record that was kept.
 */
#include "core/bindings/field_program_binding.h"

#include "tests/support/field_program_test_support.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

namespace py = pybind11;

namespace {

// The least a scene-manager class needs for the method.
struct FakeScene {
    orvik::backend::FieldProgramState state;
    orvik::backend::FieldProgramState& field_program_state() { return state; }
};

}  // namespace

// The macro registers the module during static initialization, because pybind11 accepts embedded
// modules only before the interpreter starts.
PYBIND11_EMBEDDED_MODULE(field_program_binding_test, m) {
    py::class_<FakeScene> cls(m, "FakeScene");
    cls.def(py::init<>());
    orvik::bindings::def_set_field_program_requirements(cls);
}

namespace {

using orvik::test::kIdentity;
using orvik::test::mismatch;

struct FieldProgramBinding : ::testing::Test {
    py::object scene;
    py::dict scope;
    void SetUp() override {
        scene = py::module_::import("field_program_binding_test").attr("FakeScene")();
        scope["s"] = scene;
        scope["IDENT"] = kIdentity;
    }
    // Casting to a reference yields the instance Python holds, not a copy, so changes made through
    // the method are visible here.
    FakeScene& native() { return scene.cast<FakeScene&>(); }

    // Calls the method with the given keyword overrides of a constant
    // optical-surface record; returns "" or "<ExceptionType>: <message>".
    std::string call(const std::string& overrides) {
        // The overrides are pasted in as Python source, so they may be expressions such as
        // IDENT[:63] and replace the default of the same name.
        const std::string code =
            "kw = dict(workflow='optical_surface', profile='constant', value_types=0, representations=0,\n"
            "          mappings=0, filters=0, wraps=0, quantities=0, models=1, domains=1,\n"
            "          requires_footprint=False, semantic_version=1, identity_sha256=IDENT)\n"
            "kw.update(dict(" +
            overrides +
            "))\n"
            "try:\n"
            "    result = s.set_field_program_requirements(**kw)\n"
            "    error = '' if result is None else 'returned ' + repr(result)\n"
            "except Exception as e:\n"
            "    error = type(e).__name__ + ': ' + str(e)\n";
        // One dict serves as both globals and locals, so the snippet's error variable can be read
        // back from it.
        py::exec(code, scope);
        return scope["error"].cast<std::string>();
    }
};

TEST_F(FieldProgramBinding, AcceptsAndStoresARecord) {
    // Both integers are the largest their types hold, and the uppercase digest must be stored
    // without a change of case.
    EXPECT_EQ(call("identity_sha256='" + std::string(64, 'F') + "', models=2**64 - 1, semantic_version=2**32 - 1"), "");
    ASSERT_TRUE(native().state.has_requirements());
    const auto& r = native().state.compiler_requirements();
    EXPECT_EQ(r.identity_sha256, std::string(64, 'F'));
    EXPECT_EQ(r.models, ~std::uint64_t{0});
    EXPECT_EQ(r.semantic_version, 0xFFFFFFFFu);
}

TEST_F(FieldProgramBinding, RefusalsAreRuntimeErrorsAndKeepTheEarlierRecord) {
    // Lidar differs from call()'s default workflow, so a refused record that overwrote this one
    // would show.
    ASSERT_EQ(call("workflow='lidar'"), "");
    const struct {
        std::string overrides;
        std::string reason;
    } cases[] = {
        {"workflow='Optical_surface'", "compiler supplied an unknown workflow 'Optical_surface'"},
        {"profile='Constant'", "compiler supplied an unknown profile 'Constant'"},
        {"identity_sha256=IDENT[:63]", "compiler requirement identity is not SHA-256"},
        {"identity_sha256=IDENT + 'a'", "compiler requirement identity is not SHA-256"},
    };
    // The names differ from accepted ones only in case, and the digests are one character short
    // and one too long.
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.overrides), "RuntimeError: " + mismatch(c.reason));
        EXPECT_EQ(native().state.compiler_requirements().workflow, orvik::backend::kFieldWorkflowLidar);
    }
}

// Negative or oversized integers and missing keywords never reach the scene.
TEST_F(FieldProgramBinding, ConversionFailuresAreTypeErrors) {
    for (const char* overrides : {"models=-1", "quantities=2**64", "semantic_version=2**32", "workflow=1"}) {
        const std::string error = call(overrides);
        // Only the prefix is compared, as pybind11 appends the method's signature to the message.
        EXPECT_EQ(error.rfind("TypeError:", 0), 0u) << overrides << " -> " << error;
    }
    // call() passes every keyword, so missing arguments need a snippet of their own.
    py::exec(
        "try:\n    s.set_field_program_requirements('optical_surface')\n    error = ''\n"
        "except TypeError:\n    error = 'TypeError'\n",
        scope);
    EXPECT_EQ(scope["error"].cast<std::string>(), "TypeError");
    EXPECT_FALSE(native().state.has_requirements());
}

}  // namespace
