#pragma once

// Which bundles a build makes and which variables it reads and publishes for
// them, decided from the requested bundles and what the first input holds.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/driver/bundles.hpp"
#include "encode/errors.hpp"
#include "encode/model/frame.hpp"

namespace kiv {

// The bundles, and the variables read and kept.
struct Selection {
    BundleSelection bundles;
    std::vector<std::string> derived_scalars;
    std::vector<std::string> in_play;  // anchor first
    std::vector<std::string> dropped;  // read for a derivation, never published
    std::vector<std::string> plane_ids;

    const std::string& anchor() const { return in_play.front(); }
};

// The bundles of `published` whose inputs the first input's `inventory`
// holds. Each vector or derived scalar left out is announced on standard
// error as a WARNING line; volumes and composites (composites only for a
// `series` source) are left out without one.
EncodeResult<Selection> select_bundles(const SourceSpec& spec,
                                       std::span<const std::string> published,
                                       const Frame& inventory,
                                       const std::filesystem::path& first_input, bool series);

// The part of `selection` that makes only the bundles of `subset`, each of
// which it must hold. It still reads the whole selection's anchor first, so
// that its frames lie on the same axis.
EncodeResult<Selection> select_part(const SourceSpec& spec, const Selection& selection,
                                    std::span<const std::string> subset);

// Every bundle of the selection, in the order the build reports them:
// scalars, vectors, composites, then volumes.
std::vector<std::string> report_order(const BundleSelection& bundles);

// The entries of the output folder the build may write: every bundle's
// container and stores at each resolution, its series store and its poster.
std::vector<std::string> written_names(const BundleSelection& bundles, const SourceSpec& spec,
                                       bool variants);

}  // namespace kiv
