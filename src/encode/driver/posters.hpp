#pragma once

// The posters of a build: the first frame of each scalar bundle, small enough
// to show before any store is opened, staged with the build's other files.

#include <map>
#include <span>
#include <string>

#include "encode/driver/bundle_job.hpp"
#include "encode/driver/grids.hpp"
#include "encode/driver/ladder.hpp"
#include "encode/errors.hpp"
#include "format/json.hpp"

namespace kiv {

// Writes "<bundle>.poster.bin" for every scalar bundle but those whose first
// frame says little on its own (sea-level pressure, geopotential heights) and
// returns each one's report entry by bundle id: "missing {} plane at the first
// frame" when the bundle has none.
EncodeResult<std::map<std::string, json::Value>> write_posters(const BundleJobContext& context,
                                                               std::span<const std::string> scalars,
                                                               const PlaneTable& planes,
                                                               const RunGrids& grids);

}  // namespace kiv
