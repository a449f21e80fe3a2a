// Shared helpers of the field-program tests.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace orvik::test {

// Identity texts used as compiler identities in the tests.
inline const std::string kIdentity(64, 'a');
inline const std::string kCpuSource = "522bbda4b3e8b04fbc4c1070f56191d00c7a1350855c4b02ad27fd2ee1287669";

inline std::string mismatch(const std::string& reason) {
    return "Field program requirement mismatch: " + reason + ". No fallback was performed.";
}

// Runs `f` and requires a std::runtime_error whose text is exactly the mismatch of `reason`.
template <class F>
void expect_mismatch(F&& f, const std::string& reason) {
    try {
        f();
        ADD_FAILURE() << "expected the mismatch: " << reason;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), mismatch(reason));
    }
}

}  // namespace orvik::test
