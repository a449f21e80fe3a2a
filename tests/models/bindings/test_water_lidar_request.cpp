/*
 * Feeds Python dicts to the water lidar request parser and checks the defaults, the phase
 * function, the flag bits and the cast error.
 */
#include "models/bindings/homogeneous_water_lidar.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstring>

namespace py = pybind11;

namespace {

using namespace orvik::integrator;

TEST(WaterLidarRequest, EmptyDictGivesTheDefaults) {
    const HomogeneousWaterLidarRequest parsed = parse_water_lidar_request(py::dict());
    const HomogeneousWaterLidarRequest defaults = water_lidar_request_defaults();
    // The byte comparison takes in padding as well as fields, so both functions must fill the
    // struct alike.
    EXPECT_EQ(std::memcmp(&parsed, &defaults, sizeof parsed), 0);
}

TEST(WaterLidarRequest, PhaseDefaultFollowsScatteringAndFlagsFollowBooleans) {
    py::dict scattering;
    scattering["scattering"] = 0.5;
    // Without a phase key, scattering of 0.5 gives id 0; an explicit id then wins.
    EXPECT_EQ(parse_water_lidar_request(scattering).phase_function_id, 0);
    scattering["phase_function_id"] = 3;
    EXPECT_EQ(parse_water_lidar_request(scattering).phase_function_id, 3);

    py::dict flags;
    flags["deep_water_leaving"] = true;
    flags["cox_munk_micro_roughness"] = true;
    flags["macro_wave_mesh"] = py::none();  // None leaves its flag clear
    flags["mesh_contains_micro_roughness"] = false;
    flags["unknown_key"] = "ignored";
    // 0xB sets bits 0, 1 and 3, one more than the two keys given as true.
    EXPECT_EQ(parse_water_lidar_request(flags).flags, 0xBu);

    py::dict bad;
    bad["absorption"] = py::none();  // a number key holding None is a cast error despite its default
    EXPECT_THROW(parse_water_lidar_request(bad), py::cast_error);
}

}  // namespace
