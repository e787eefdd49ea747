#pragma once

// The catalogue as its callers browse it: what each source publishes and
// reads, and which of those variables one run's files carry.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "encode/errors.hpp"
#include "format/json_value.hpp"

namespace kiv {

// Every source in catalogue order: its id, dataset, product, kind flags,
// grid families, analysis-absent variables, required bundles and forecast
// schedule, and each bundle it publishes with its kind, the variables it
// holds (id, label, unit) and the ids it reads.
json::Value catalogue_description();

// The variable ids that the first file of a run of `model` carries, and its
// family files beside it where they exist, as the build's reference
// inventory finds them: "unsupported model: {}", or the inspection's errors.
EncodeResult<std::vector<std::string>> file_inventory(const std::filesystem::path& path,
                                                      std::string_view model);

}  // namespace kiv
