/*
 * Compares the keys of a Python request with the list its function knows and warns about the
 * strangers. warn_unknown_request_keys walks the request and asks nearest_key for a suggestion,
 * which ranks the known keys by edit_distance. No state is kept between calls, and the warnings go
 * through the Python API, so the caller must hold the interpreter lock.
 */
#include "core/bindings/request_keys.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvik::bindings {

namespace {

// Optimal string alignment distance: a swap of two neighbouring letters, the
// commonest slip, counts as one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::size_t> before(m + 1), previous(m + 1), current(m + 1);
    for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // A swap builds on the row two back. For "pusle" against "pulse", at i = 4 and j = 4
            // the letters cross, so current[4] is before[2] + 1 = 1, where two substitutions would
            // give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // After both swaps previous is the finished row and before the one above it; current is
        // the oldest row, overwritten in the next pass.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[m];
}

}  // namespace

std::string_view nearest_key(std::string_view key, const std::vector<std::string_view>& known) {
    std::string_view best;
    std::size_t best_distance = 0;
    for (std::string_view candidate : known) {
        const std::size_t d = edit_distance(key, candidate);
        if (best.empty() || d < best_distance) best = candidate, best_distance = d;
    }
    return best;
}

void warn_unknown_request_keys(pybind11::handle request, std::string_view request_name,
                               const std::vector<std::string_view>& known) {
    // A mapping of another kind is read through its keys() as a dict would be.
    const pybind11::dict keys = pybind11::isinstance<pybind11::dict>(request)
                                    ? pybind11::reinterpret_borrow<pybind11::dict>(request)
                                    : pybind11::dict(pybind11::reinterpret_borrow<pybind11::object>(request));
    for (const auto& item : keys) {
        const std::string key = pybind11::str(item.first).cast<std::string>();
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        const std::string message = std::string(request_name) + " request key '" + key +
                                    "' is unknown and ignored: did you mean '" + std::string(nearest_key(key, known)) +
                                    "'?";
        // A nonzero result means a warning filter raised an error, which is already set; later
        // unknown keys then go unreported.
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw pybind11::error_already_set();
    }
}

}  // namespace orvik::bindings
