#pragma once

// What a build is asked to make, resolved once before any input is touched:
// the source, the bundles it may publish, the profile's codebooks and, for a
// build made in parts, the bundles of this part.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/catalog/sources.hpp"
#include "encode/driver/convert.hpp"
#include "encode/errors.hpp"

namespace kiv {

// The first checks of a build, before any input is touched: the source, an
// output format, the profile, and that every requested bundle is published.
// Returns the source, its published bundles (only the requested ones when
// `bundle_ids` is given, in the order requested) and the profile's codebooks.
struct BuildSource {
    const SourceSpec* spec = nullptr;
    std::vector<std::string> published;
    CodebookSet codebooks;
};
EncodeResult<BuildSource> check_options(const ConvertOptions& options);

struct BuildPlan {
    std::vector<std::filesystem::path> inputs;
    std::filesystem::path output_dir;
    ConvertOptions options;
    const SourceSpec& spec;
    std::vector<std::string> published;  // the bundles the build may select
    CodebookSet codebooks;
    // Only these of the selected bundles are made, when given: a part of a build
    // whose other bundles are made elsewhere, into a staging folder of its own.
    std::optional<std::vector<std::string>> part;
};

EncodeResult<BuildPlan> plan_build(std::span<const std::filesystem::path> inputs,
                                   const std::filesystem::path& output_dir,
                                   const ConvertOptions& options);

}  // namespace kiv
