/*
 * Formats text in two passes, one to measure and one to write.
 */
#include "core/runtime/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace orvik {

namespace {

std::atomic<ConsoleWriter> console_writer{nullptr};

}  // namespace

void set_console_writer(ConsoleWriter writer) { console_writer.store(writer); }

void console_printf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // The measuring pass uses up `args`, so the writing pass needs its own copy.
    std::va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // For "%d" with 42 the size is 2, without the terminator; a formatting error gives empty text.
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    if (const ConsoleWriter writer = console_writer.load()) {
        writer(text);
        return;
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace orvik
