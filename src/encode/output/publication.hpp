#pragma once

// A build's files reach their published names in one short step that a crash
// cannot leave half done.
//
// A build writes everything it makes into a staging area of its own inside
// the output folder (".kiv-stage.<tag>"), under the names the files are
// published under, and writes the manifest and the pointer beside their own
// names. Nothing published changes until the build commits a journal in the
// staging area listing every move; replaying it then swaps each staged entry
// onto its name (a replaced entry falls back into the staging area), renames
// the manifest and then the pointer into place, and only then removes the
// staging area with the replaced files, a replaced store's thousands of shards
// included. A build killed before the commit has published nothing, and the
// next build of the folder removes what it staged; one killed after it is
// replayed to the end by the next build, before that one stages anything.
//
// The swap of two directories needs a local file system; where the exchange
// is unavailable a replaced store is moved aside first, leaving its name
// empty for an instant.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "encode/errors.hpp"
#include "encode/output/journal.hpp"

namespace kiv {

// The names of the staging areas in an output folder start with this.
inline constexpr std::string_view kStagingPrefix = ".kiv-stage.";

class Staging {
  public:
    // A fresh staging area in the output folder, which the caller holds locked.
    static EncodeResult<Staging> create(const std::filesystem::path& output_dir);

    Staging(Staging&& other) noexcept;
    Staging& operator=(Staging&&) = delete;
    // Removes everything staged, unless the journal was committed.
    ~Staging();

    // Where the build writes its files, under the names they are published under.
    const std::filesystem::path& files() const { return files_; }

    // A fresh folder in the staging area for one part of a build made in
    // parts: each attempt at a part writes into a folder of its own, which
    // goes with the area unless `adopt` takes its files.
    EncodeResult<std::filesystem::path> part_folder();

    // Moves everything a finished part wrote into `folder` into files(), to be
    // published with them. A name another part staged already is refused.
    EncodeResult<void> adopt(const std::filesystem::path& folder);

    // Writes `bytes` beside `path` (the manifest or the pointer, which may
    // lie outside the output folder) to be renamed onto it at publication;
    // staged files are renamed in the order they were staged.
    EncodeResult<void> stage_beside(const std::filesystem::path& path,
                                    std::span<const std::uint8_t> bytes);

    // Commits the journal and replays it. Once committed, a failure leaves the
    // staging area for the next build of the folder to finish.
    EncodeResult<void> publish();

  private:
    Staging(std::filesystem::path output_dir, std::filesystem::path area);
    EncodeResult<void> write_journal() const;

    std::filesystem::path output_dir_;
    std::filesystem::path area_;
    std::filesystem::path files_;
    Journal journal_;
    bool committed_ = false;
};

// Finishes every publication a killed build committed in the output folder and
// removes the staging areas of builds killed before their commit. The caller
// holds the folder's lock.
EncodeResult<void> recover_publications(const std::filesystem::path& output_dir);

// Refuses a manifest or pointer path that is, or lies inside, an entry the
// build writes in the output folder (`written`, names of entries of that
// folder) or one of the folder's staging areas, and a pointer on its own
// manifest: the publication would destroy one with the other.
EncodeResult<void> check_publication_paths(const std::filesystem::path& output_dir,
                                           std::span<const std::string> written,
                                           const std::filesystem::path* manifest_path,
                                           const std::filesystem::path* latest_path);

}  // namespace kiv
