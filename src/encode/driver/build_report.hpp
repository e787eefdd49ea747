#pragma once

// What a build made, typed, and its one serialisation as the build report.
//
// A build made in parts (some bundles each) reports each part on its own;
// merging the parts gives the report the whole build makes in one process:
// bundles are kept by id and serialised in the build's own order, and a
// plane's accuracy is the same in every part that quantized it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encode/driver/accuracy.hpp"
#include "encode/driver/build_plan.hpp"
#include "encode/errors.hpp"
#include "format/json.hpp"

namespace kiv {

// One bundle's files: its entries as the writers report them.
struct BundleReport {
    json::Value entry;                  // full resolution
    std::vector<json::Value> variants;  // reduced resolutions, in ladder order
    std::optional<json::Value> poster;
    json::Value grid;  // the full-resolution grid's metadata, which the manifest publishes
};

struct BuildReport {
    // Facts of the run, the same in every part.
    json::Value grid;  // the anchor's grid metadata
    std::chrono::sys_seconds run_time{};
    std::int64_t forecast_hours = 0;  // the manifest's, from the axis
    std::vector<std::string> order;   // every selected bundle, in report order

    std::map<std::string, BundleReport> bundles;
    Accuracy accuracy;  // by plane id
};

// Adds a part's bundles and accuracy to `report`, which holds the other
// parts (or nothing yet). Parts of one build share the run's facts; a part
// with other facts, or a bundle made twice, is refused.
EncodeResult<void> merge_report(BuildReport& report, BuildReport part);

// A part's report as a JSON value and back, for a part made in another
// process: the run's facts, every bundle's entries and grid, and each plane's
// accuracy (numbers exact both ways). A value that is not one fails with "not
// a build report part: {}" naming what is wrong.
json::Value part_json(const BuildReport& part);
EncodeResult<BuildReport> part_from_json(const json::Value& json);

// The build report: outputDir, model, grid, profile, zstdLevel, zstdVersion,
// bundles (in report order), variants (by bundle id, each in ladder order),
// posters (by bundle id), videos, byteLength, the temperature, precipitation
// and (with the wind10m bundle) wind accuracy.
json::Value report_json(const BuildPlan& plan, const BuildReport& report);

}  // namespace kiv
