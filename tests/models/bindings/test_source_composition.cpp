/*
 * Builds the passive-source contract record in process and checks its keys, their order and the
 * values that name the backend.
 */
#include "models/bindings/source_composition.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

namespace {

TEST(PassiveSource, ContractRecordNamesTheBackend) {
    // The core tests run as if inside the CPU module.
    const pybind11::dict record = orvik::transport::passive_source_contract(2, 0.0f, 0.0f, 0.0f);
    // Joining the keys as they are iterated pins their order as well as the set, so a renamed,
    // extra or moved key fails.
    std::string keys;
    for (const auto item : record) keys += item.first.cast<std::string>() + ",";
    EXPECT_EQ(keys, "backend,workflow,executor,native,source_mode,radiance,");
    EXPECT_EQ(record["backend"].cast<std::string>(), "embree");
    EXPECT_EQ(record["executor"].cast<std::string>(), "embree.cpp.passive_source_contract");
    EXPECT_EQ(record["source_mode"].cast<std::string>(), "sif");
    EXPECT_TRUE(record["native"].cast<bool>());
    EXPECT_EQ(record["radiance"].cast<double>(), 0.0);
}

}  // namespace
