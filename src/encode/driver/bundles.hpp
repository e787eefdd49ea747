#pragma once

// The bundle algebra of a build: which bundles a source can publish, which
// variables each one publishes and reads, and which grid it lies on.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/errors.hpp"

namespace kiv {

// Plane id -> the frame offsets at which it has a plane.
using VariableHours = std::map<std::string, std::vector<std::int64_t>, std::less<>>;

// The bundles a build writes, by kind, each list in the source's order.
struct BundleSelection {
    std::vector<std::string> scalars;
    std::vector<std::string> vectors;
    std::vector<std::string> composites;
    std::vector<std::string> volumes;
};

// The variables a bundle publishes, in metadata order: a vector's two
// components, a composite's members, the level ids of "cloud3d" and "refl3d"
// (by ascending height), else the id itself.
std::vector<std::string> bundle_variable_ids(std::string_view bundle);

// The variables a bundle reads from the files of a source carrying
// `variables`: a derived scalar's or a vector's inputs; for "prate" on a
// source without it, the precipitation it is derived from (the first of "tp",
// "prate_ave" and "apcp" the source carries); otherwise what it publishes.
std::vector<std::string> bundle_input_ids(std::span<const std::string_view> variables,
                                          std::string_view bundle);

// The source's scalar bundles, then its vector, composite and volume bundles
// whose inputs the source's files all carry.
std::vector<std::string> published_bundle_ids(const SourceSpec& spec);

// The scalar bundles that may be missing at the analysis: "prate" when the
// source derives it, and every one reading a variable absent at hour 0.
std::vector<std::string> analysis_optional_ids(const SourceSpec& spec,
                                               std::span<const std::string> scalar_bundles);

// The family whose files carry a variable, gridded or not; none for the main files.
std::optional<std::string_view> variable_file_family(const SourceSpec& spec, std::string_view id);

// The grid family of a variable: the family listing it when that family has
// its own grid; none (the primary grid) otherwise.
std::optional<std::string_view> variable_grid_family(const SourceSpec& spec, std::string_view id);

// The one grid family of a bundle's inputs, or "the {} bundle of {} reads {}:
// every variable of a bundle must be on one grid".
EncodeResult<std::optional<std::string_view>> bundle_grid_family(const SourceSpec& spec,
                                                                 std::string_view bundle);

// The grid family a published plane lies on: that of the source's first bundle
// publishing it, so that a component derived from another family's fields (the
// water vapour fluxes of cfs) lies where they were read; a plane no bundle
// publishes lies on its variable's family.
EncodeResult<std::optional<std::string_view>> plane_grid_family(const SourceSpec& spec,
                                                                std::string_view id);

// Plane id -> the offsets it has a plane at: every offset, except that an
// analysis-optional id skips a leading 0 (with at least two frames) and a
// static id keeps only the first.
VariableHours plane_hours(std::span<const std::string> plane_ids,
                          std::span<const std::int64_t> offsets,
                          std::span<const std::string> analysis_optional);

}  // namespace kiv
