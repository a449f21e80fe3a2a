/*
 * Checks how a list of id and function pairs is installed into a Python module: the order in which
 * the functions run, and where an empty id, a null function or a repeated id stops the run. Each
 * binding used here logs its name in a shared list and sets an attribute on the module, so a test
 * can tell what had already run when an error came. The log outlives a single test, so the fixture
 * clears it before each one. The last test covers the process-wide registry that registrar objects
 * append to, and shrinks it back when done.
 */
#include "core/bindings/native_model_registry.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Bindings record the order in which they ran; the module is only a target.
std::vector<std::string> g_calls;

// N gives each instantiation its own plain function pointer and its own trace: record<3> logs
// "binding_3" and sets the module attribute binding_3 to 3.
template <int N>
void record(py::module_& m) {
    const std::string name = "binding_" + std::to_string(N);
    g_calls.push_back(name);
    m.attr(name.c_str()) = N;
}

// A module's definition must outlive it; each fresh module gets its own.
py::module_ fresh_module() {
    // A deque keeps its elements in place when it grows at the end, so definitions already handed
    // to earlier modules stay valid; a vector could move them.
    static std::deque<py::module_::module_def> definitions;
    return py::module_::create_extension_module("registry_test", nullptr, &definitions.emplace_back());
}

struct InstallTest : ::testing::Test {
    void SetUp() override { g_calls.clear(); }
};

// 'Z' (0x5A) comes before the lower-case letters, then integrator, sensor.radio,
// sensor.radiometer, surface and transport follow, which gives 5, 2, 6, 4, 3, 1.
TEST_F(InstallTest, RunsBindingsInByteOrderOfTheirIds) {
    auto m = fresh_module();
    orvik::install_native_model_bindings(m, {
                                                {"transport.turbid_state", &record<1>},
                                                {"integrator.homogeneous_water_lidar", &record<2>},
                                                {"surface.microwave", &record<3>},
                                                {"sensor.radiometer", &record<4>},
                                                {"Z.upper", &record<5>},  // upper case sorts before lower case
                                                {"sensor.radio", &record<6>},  // a proper prefix sorts first
                                            });
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"binding_5", "binding_2", "binding_6", "binding_4", "binding_3", "binding_1"}));
}

TEST_F(InstallTest, EmptyIdFailsBeforeAnyBindingRuns) {
    auto m = fresh_module();
    try {
        // The empty id is listed second but sorts first, so the error comes before record<1> can
        // run.
        orvik::install_native_model_bindings(m, {{"medium.region_stack", &record<1>}, {"", &record<2>}});
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid native model binding registration");
    }
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(InstallTest, NullBindingFunctionIsInvalid) {
    auto m = fresh_module();
    try {
        orvik::install_native_model_bindings(m, {{"a.first", &record<1>}, {"b.second", nullptr}});
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid native model binding registration");
    }
    // The valid entry sorted first has already been installed.
    EXPECT_EQ(g_calls, std::vector<std::string>{"binding_1"});
}

TEST_F(InstallTest, DuplicateIdFailsAfterTheBindingsSortedBeforeIt) {
    auto m = fresh_module();
    try {
        // Sorted, the ids are medium, sensor, sensor, surface: record<2> runs, then one sensor
        // entry, and the other one throws before record<3> is reached.
        orvik::install_native_model_bindings(m, {
                                                    {"sensor.radiometer", &record<1>},
                                                    {"medium.region_stack", &record<2>},
                                                    {"surface.microwave", &record<3>},
                                                    {"sensor.radiometer", &record<4>},
                                                });
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "duplicate native model binding: sensor.radiometer");
    }
    // Only the count covers the second entry, so the test does not depend on which of the two
    // equal ids sorts first.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], "binding_2");
    EXPECT_TRUE(py::hasattr(m, "binding_2"));
    EXPECT_FALSE(py::hasattr(m, "binding_3"));
}

TEST_F(InstallTest, EmptyRegistryInstallsNothing) {
    auto m = fresh_module();
    EXPECT_NO_THROW(orvik::install_native_model_bindings(m, {}));
    EXPECT_TRUE(g_calls.empty());
}

TEST(RegistrarTest, AppendsInRegistrationOrderAndKeepsNullIdAsEmpty) {
    auto& registry = orvik::native_model_binding_registry();
    // The registry may already hold entries, so positions are taken relative to its starting size.
    const std::size_t before = registry.size();
    orvik::NativeModelBindingRegistrar second("z.last", &record<1>);
    // A std::string must not be built from a null pointer, so the null id has to become an empty
    // one, which installation then refuses as invalid.
    orvik::NativeModelBindingRegistrar null_id(nullptr, &record<2>);
    ASSERT_EQ(registry.size(), before + 2);
    EXPECT_EQ(registry[before].id, "z.last");
    EXPECT_EQ(registry[before + 1].id, "");
    EXPECT_EQ(registry[before + 1].bind, &record<2>);
    registry.resize(before);  // leave the process registry as it was
}

}  // namespace
