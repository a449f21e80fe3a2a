// Exception checks that compare the whole message.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orvik::test {

// Runs f and requires an E whose text is exactly message.
template <typename E, typename F>
void expect_error(F f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), message);
    }
}

}  // namespace orvik::test
