#pragma once

// How each variable's raw values are cleaned: the driver gives one PlaneSource
// for every variable of a source, observation inputs give one per variable.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "encode/errors.hpp"
#include "encode/model/frame.hpp"

namespace kiv {

using PlaneSources = std::variant<PlaneSource, std::vector<std::pair<std::string, PlaneSource>>>;

// The PlaneSource of `id`: the single one, or the one listed under `id`
// ("no plane source for {}").
EncodeResult<const PlaneSource*> plane_source_of(const PlaneSources& sources, std::string_view id);

// Whether x matches the missing value m: |x - m| <= |m| * 1e-6 + 1e-6.
bool matches_missing(double x, double m);

// Replaces every cell matching one of `source.missing` by `source.fill`, and
// with `nan_missing` every NaN cell too.
void clean_plane(std::span<double> values, const PlaneSource& source);

// Replaces every cell matching one of `missing` by `low`.
void replace_missing(std::span<double> values, std::span<const double> missing, double low);

}  // namespace kiv
