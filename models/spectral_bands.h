// Band integration of simulated spectra against sensor spectral response
// functions (SRFs).
//
// Each band's SRF is resampled linearly onto the simulation grid and turned
// into trapezoidal quadrature weights normalised to sum 1, so a band value is
// the SRF-weighted mean of the spectrum. The table is compiled once per call
// and applied to every spectrum (row) in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvik::sensor {

struct SrfTable {
    int32_t wavelength_count = 0;  // simulation wavelengths, the length of every weight row
    int32_t band_count = 0;
    std::vector<float> weights;  // band_count x wavelength_count, row-major by band; each row sums to 1
};

// Checks that a wavelength grid is non-empty, finite, positive and strictly
// increasing; `name` prefixes the std::invalid_argument message. Returns nothing.
void validate_wavelength_grid(const std::vector<float>& grid, const std::string& name);

// Returns the normalised weights of every band over the simulation grid (any
// wavelength unit, the same for all arguments). Throws std::invalid_argument
// for invalid grids, responses, coverage or a band without overlap.
SrfTable compile_srf_table(const std::vector<float>& simulation_wavelengths,
                           const std::vector<std::vector<float>>& band_wavelengths,
                           const std::vector<std::vector<float>>& band_responses);

// Writes output[i][b] = sum_j weight[b][j] * values[i][j] (accumulated in
// double) for every row i in parallel. Assumes valid pointers and table.
void apply_srf_table_rows(const float* values, std::size_t rows, const SrfTable& table, float* output);

// Checks the shapes of the spectra and of the simulation grid before anything
// is read: std::invalid_argument "SRF input must have at least one
// dimension", "simulation wavelengths must be one-dimensional" or "SRF input's
// last dimension must match simulation wavelengths", in this order.
void check_srf_input_shape(std::span<const std::int64_t> values_shape,
                           std::span<const std::int64_t> simulation_wavelengths_shape);

// Checks the buffers and the table (std::invalid_argument), then runs
// apply_srf_table_rows. Needs no Python and holds no interpreter lock.
void apply_srf_table(const float* values, std::size_t rows, const SrfTable& table, float* output);

}  // namespace orvik::sensor
