#pragma once

// The build of one run as its two halves: the stages that write every file
// into a staging folder, and the publication of what they staged. A build made
// in parts runs the first half once per part (a plan naming the part's
// bundles, a staging folder of its own, no lock), merges the parts' reports
// and publishes them once, as one process does.

#include <filesystem>

#include "encode/driver/build_plan.hpp"
#include "encode/driver/build_report.hpp"
#include "encode/errors.hpp"
#include "encode/output/publication.hpp"
#include "format/json.hpp"

namespace kiv {

// Reads the inputs, quantizes every frame and writes the posters, stores,
// series stores, containers and variants of the plan's bundles (of its part,
// when it names one) into `staging_dir` under their published names; then
// checks their accuracy. Takes no lock, finishes no earlier build and
// publishes nothing.
EncodeResult<BuildReport> stage_build(const BuildPlan& plan,
                                      const std::filesystem::path& staging_dir);

// The plan's selected bundles in report order, each with its grid's cells, the
// frames and its planes per frame: [{"id", "cells", "frames", "planes"}], for
// splitting a build into parts. Reads the inputs' headers, writes nothing.
EncodeResult<json::Value> bundle_costs(const BuildPlan& plan);

// With a manifest path, stages the manifest and the latest pointer of the
// report's bundles; then publishes everything staged in one step.
EncodeResult<void> publish_build(const BuildPlan& plan, const BuildReport& report,
                                 Staging& staging);

}  // namespace kiv
