/*
 * Cleans raw planes in place by matching cells against missing values with a
 * relative-plus-absolute tolerance, and finds each variable's cleaning rules.
 */
#include "encode/driver/plane_source.hpp"

#include <cmath>

namespace kiv {

EncodeResult<const PlaneSource*> plane_source_of(const PlaneSources& sources, std::string_view id) {
    if (const auto* single = std::get_if<PlaneSource>(&sources)) return single;
    for (const auto& [name, source] : std::get<1>(sources)) {
        if (name == id) return &source;
    }
    return conversion_error("no plane source for {}", id);
}

bool matches_missing(double x, double m) {
    // For m = 9999 the tolerance is about 0.01; for m = 0 it is 1e-6.
    return std::abs(x - m) <= std::abs(m) * 1e-6 + 1e-6;
}

void clean_plane(std::span<double> values, const PlaneSource& source) {
    if (source.missing.empty() && !source.nan_missing) return;
    for (double& x : values) {
        // NaN is tested first: it never satisfies the tolerance comparison, so no missing value
        // could catch it.
        if (source.nan_missing && std::isnan(x)) {
            x = source.fill;
            continue;
        }
        for (const double m : source.missing) {
            if (matches_missing(x, m)) {
                x = source.fill;
                // Stops at the first match, so a filled cell is not compared again.
                break;
            }
        }
    }
}

void replace_missing(std::span<double> values, std::span<const double> missing, double low) {
    if (missing.empty()) return;
    for (double& x : values) {
        for (const double m : missing) {
            if (matches_missing(x, m)) {
                x = low;
                break;
            }
        }
    }
}

}  // namespace kiv
