#pragma once

// The input files of a run: the GRIB2 files of a run folder or a given list,
// the frames of a gridded family's subfolder, and the reference inventory the
// selection is made from.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/errors.hpp"
#include "encode/model/frame.hpp"

namespace kiv {

// The GRIB2 files of a run: one directory's GRIB2 entries in path order, or
// the given files as they are.
EncodeResult<std::vector<std::filesystem::path>> discover_inputs(
    std::span<const std::filesystem::path> inputs);

// A run directory holding a subdirectory named after a gridded family takes
// its frames from that subdirectory: each of its files stands for the file of
// the same name in the run directory, which must exist ("input does not exist:
// {}"). None when there is no such subdirectory.
EncodeResult<std::optional<std::vector<std::filesystem::path>>> discover_family_frames(
    const std::filesystem::path& directory, const SourceSpec& spec);

// The reference inventory: the records of `wanted` found in the first input
// and, for every family, in its file of the same frame where that file exists;
// family entries replace entries of the same id.
EncodeResult<Frame> reference_inventory(const std::filesystem::path& first, const SourceSpec& spec,
                                        std::span<const std::string> wanted);

}  // namespace kiv
