/*
 * Coordinates a build staged in groups. begin takes the output lock, recovers leftovers and opens
 * one staging area. stage_group plans the build, narrows the plan to a group, stages it into a
 * given folder and returns that group's report part as JSON. publish re-plans, merges the parts,
 * adopts each staged folder and publishes. plan_bundles only plans and returns the bundle costs.
 * Every entry point plans afresh from its own inputs and options.
 */
#include "encode/driver/group_publication.hpp"

#include <system_error>

#include "encode/driver/build.hpp"
#include "encode/driver/build_plan.hpp"
#include "encode/driver/build_report.hpp"
#include "encode/output/atomic_file.hpp"

namespace kiv {

namespace fs = std::filesystem;

EncodeResult<GroupPublication> GroupPublication::begin(const fs::path& output_dir) {
    // Recovery and staging come after the lock, so both run while the folder is held.
    KIV_ASSIGN_OR_RETURN(OutputLock lock, OutputLock::acquire(output_dir));
    KIV_TRY(recover_publications(output_dir));
    KIV_ASSIGN_OR_RETURN(Staging staging, Staging::create(output_dir));
    return GroupPublication(std::move(lock), std::move(staging));
}

// An attempt's folder must be one of this build's: anything else could move
// files from anywhere into the output folder.
EncodeResult<void> GroupPublication::adopt(const fs::path& staged) {
    std::error_code error;
    // weakly_canonical resolves ".." and links, so a path that only looks as if it lies inside the
    // attempts folder is rejected. Only a direct child of attempts() passes, and the names "new"
    // and "old" are refused.
    const fs::path folder = fs::weakly_canonical(staged, error);
    // The area's own "new" and "old" hold what is published and what it replaces.
    if (error || folder.parent_path() != fs::weakly_canonical(attempts(), error) ||
        folder.filename() == "new" || folder.filename() == "old")
        return conversion_error("{} is not a folder of this build's staging area", quoted(staged));
    return staging_.adopt(folder);
}

EncodeResult<json::Value> GroupPublication::publish(std::span<const fs::path> staged,
                                                    std::span<const json::Value> parts,
                                                    std::span<const fs::path> inputs,
                                                    const fs::path& output_dir,
                                                    const ConvertOptions& options) {
    // The plan is rebuilt from the inputs and options, not carried over from the staging
    // processes.
    KIV_ASSIGN_OR_RETURN(const BuildPlan plan, plan_build(inputs, output_dir, options));
    BuildReport report;
    // Parts are merged in the order given, and the first part that fails to parse or merge stops
    // publication.
    for (const json::Value& document : parts) {
        KIV_ASSIGN_OR_RETURN(BuildReport part, part_from_json(document));
        KIV_TRY(merge_report(report, std::move(part)));
    }
    // Every folder is adopted before publish_build, so one bad folder stops the build before
    // anything is published.
    for (const fs::path& folder : staged) KIV_TRY(adopt(folder));
    KIV_TRY(publish_build(plan, report, staging_));
    return report_json(plan, report);
}

EncodeResult<json::Value> plan_bundles(std::span<const fs::path> inputs, const fs::path& output_dir,
                                       const ConvertOptions& options) {
    KIV_ASSIGN_OR_RETURN(const BuildPlan plan, plan_build(inputs, output_dir, options));
    return bundle_costs(plan);
}

EncodeResult<json::Value> stage_group(std::span<const fs::path> inputs, const fs::path& output_dir,
                                      const fs::path& staging_dir,
                                      std::span<const std::string> group,
                                      const ConvertOptions& options) {
    KIV_ASSIGN_OR_RETURN(BuildPlan plan, plan_build(inputs, output_dir, options));
    // Setting part limits staging to the group's bundles.
    plan.part.emplace(group.begin(), group.end());
    KIV_ASSIGN_OR_RETURN(const BuildReport part, stage_build(plan, staging_dir));
    return part_json(part);
}

}  // namespace kiv
