// SHA-256 against Python's hashlib, the reference the field-program
// identities are compared with.
#include "core/sha256.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Every length from 0 to 200 bytes crosses the padding cases (tail of 0 to
// 55 bytes fits one block, 56 to 63 needs a second) at least three times;
// the bytes run through all 256 values so high bits are exercised.
TEST(Sha256, AgreesWithPythonHashlibAcrossPaddingBoundaries) {
    const py::object sha256 = py::module_::import("hashlib").attr("sha256");
    for (std::size_t length = 0; length <= 200; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((i * 97 + length * 31) & 0xFF);
        const py::bytes py_bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const std::string expected = sha256(py_bytes).attr("hexdigest")().cast<std::string>();
        EXPECT_EQ(orvik::sha256_hex_bytes(bytes), expected) << "length " << length;
    }
}

}  // namespace
