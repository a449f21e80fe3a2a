// Numbers as the refusals quote them.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace orvik {

namespace detail {

template <class T>
std::string shortest_text(T value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof(text), value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

}  // namespace detail

// The shortest text that reads back as the same value: "1e+07", "1.5",
// "-0.25", "nan", "inf". A float is written at its own precision, so 0.1f
// reads "0.1", not its double expansion.
inline std::string value_text(float value) { return detail::shortest_text(value); }
inline std::string value_text(double value) { return detail::shortest_text(value); }

}  // namespace orvik
