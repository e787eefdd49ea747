#pragma once

// A build whose bundles are staged in groups by other processes (the tasks of
// a cluster) and published by the one that holds the output folder. Every
// file and the report are those of convert_bin with the same options.
//
// The holder locks the folder and finishes what killed builds left, then
// opens one staging area for the whole build. Each attempt of a group stages
// into a folder of its own inside that area, so no file is ever written by two
// attempts; only the folders of the attempts the holder heard back from are
// moved into the publication, and everything else in the area (an attempt cut
// short by a dead worker, a repeated one) is removed with it.

#include <filesystem>
#include <span>
#include <string>

#include "encode/driver/convert.hpp"
#include "encode/errors.hpp"
#include "encode/output/output_lock.hpp"
#include "encode/output/publication.hpp"
#include "format/json.hpp"

namespace kiv {

// The selected bundles in report order, each with its grid's cells, the
// frames and its planes per frame: [{"id", "cells", "frames", "planes"}].
// Reads the inputs' headers, writes nothing.
EncodeResult<json::Value> plan_bundles(std::span<const std::filesystem::path> inputs,
                                       const std::filesystem::path& output_dir,
                                       const ConvertOptions& options);

// The bundles of `group` (some of the build's) written into `staging_dir`
// under the names they are published under in `output_dir`, with no lock, no
// recovery and no publication. Returns the group's part of the report, for
// GroupPublication::publish.
EncodeResult<json::Value> stage_group(std::span<const std::filesystem::path> inputs,
                                      const std::filesystem::path& output_dir,
                                      const std::filesystem::path& staging_dir,
                                      std::span<const std::string> group,
                                      const ConvertOptions& options);

class GroupPublication {
  public:
    // Locks `output_dir` (creating it), finishes or removes what killed builds
    // left there, and opens the staging area.
    static EncodeResult<GroupPublication> begin(const std::filesystem::path& output_dir);

    // The folder the groups' attempts create their own folders in.
    std::filesystem::path attempts() const { return staging_.files().parent_path(); }

    // Moves every staged folder's entries into the publication, then merges
    // the groups' parts into the build's report and publishes with the
    // manifest and pointer, as the one-process build does. Returns the report.
    EncodeResult<json::Value> publish(std::span<const std::filesystem::path> staged,
                                      std::span<const json::Value> parts,
                                      std::span<const std::filesystem::path> inputs,
                                      const std::filesystem::path& output_dir,
                                      const ConvertOptions& options);

  private:
    GroupPublication(OutputLock lock, Staging staging)
        : lock_(std::move(lock)), staging_(std::move(staging)) {}
    EncodeResult<void> adopt(const std::filesystem::path& staged);

    // Declared in this order so that the staging area goes before the lock.
    OutputLock lock_;
    Staging staging_;
};

}  // namespace kiv
