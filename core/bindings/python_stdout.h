// The console writer of the Python modules (core/runtime/console.h).
#pragma once

#include <string>

namespace orvik::bindings {

// Writes the text to Python's sys.stdout when this thread holds the
// interpreter lock; elsewhere, or when sys.stdout cannot take it, to C
// standard output. A pending Python error is kept.
void write_python_stdout(const std::string& text);

}  // namespace orvik::bindings
