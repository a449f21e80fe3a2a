// Where the run summaries a module prints go: a writer the Python module
// installs (Python's sys.stdout, so that a caller who redirects or captures
// it sees them in order with its own output), else C standard output.
#pragma once

#include <string>

namespace orvik {

// Writes one piece of text; must not throw.
using ConsoleWriter = void (*)(const std::string& text);

// Installs the writer of every later console_printf (null: C standard
// output). Set once, when the module is loaded.
void set_console_writer(ConsoleWriter writer);

// Formats as printf does and hands the text to the writer in one piece.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvik
