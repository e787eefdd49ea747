#pragma once

// Bundle descriptions for writer tests, benchmarks and fuzzers.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "encode/model/bundle_description.hpp"
#include "support/bundle_fixture.hpp"

namespace kiv::testing {

// Facts a description function would never give, for the writers' own checks:
// a document that contradicts them, or more variables than a document may hold.
struct DescriptionAccess {
    static BundleDescription assemble(DescribedGrid grid, DescribedTime time,
                                      std::vector<DescribedVariable> variables,
                                      json::Value document) {
        BundleDescription description;
        description.grid_ = std::move(grid);
        description.time_ = std::move(time);
        description.variables_ = std::move(variables);
        description.document_ = std::move(document);
        return description;
    }
};

// The description of `document`, which must pass the store's reader.
inline BundleDescription described(json::Value document) {
    auto description = describe_document(std::move(document));
    if (!description) std::abort();
    return std::move(*description);
}

// The description of `spec`'s metadata document.
inline BundleDescription described(const DocumentSpec& spec) {
    return described(metadata_document(spec));
}

// Facts as a container write is asked for them, beside any document: ids in
// order with their registry predictors, the axis in hours.
inline BundleDescription assembled(std::uint32_t width, std::uint32_t height,
                                   const std::vector<std::uint16_t>& offsets,
                                   const std::vector<std::string>& ids, json::Value document) {
    std::vector<DescribedVariable> variables;
    for (std::size_t p = 0; p < ids.size(); ++p)
        variables.push_back(
            {ids[p], static_cast<std::uint8_t>(p + 1), 255, container_predictor(ids[p])});
    return DescriptionAccess::assemble({width, height, -180.0, 90.0, 0.25, -0.25},
                                       {"", 3600, offsets}, std::move(variables),
                                       std::move(document));
}

}  // namespace kiv::testing
