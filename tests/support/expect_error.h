// Exception checks that compare the whole message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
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

// Runs f and returns "<kind>: <message>" of the standard exception it
// throws, or "ok", so that a table of cases can name kind and text at once.
inline std::string outcome(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::overflow_error& e) {
        return std::string("overflow: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("range: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime: ") + e.what();
    }
    return "ok";
}

// What outcome returns when nothing is thrown.
inline const std::string kOk = "ok";

// The text of the exception f throws, or "" if it throws none.
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace orvik::test
