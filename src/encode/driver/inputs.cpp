/*
 * Finds GRIB2 inputs and checks that each is a readable regular file. A single directory argument
 * is listed for entries recognised by extension or by leading "GRIB" bytes, while a list of files
 * is taken as given. discover_family_frames takes the file list from the first gridded family's
 * subdirectory and maps the names back to the run directory. reference_inventory builds the first
 * frame's inventory with inspect_grib_multi, letting family files override main-file entries.
 */
#include "encode/driver/inputs.hpp"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>

#include "encode/input/inspect.hpp"
#include "encode/output/atomic_file.hpp"
#include "format/text.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

bool is_grib_name(const fs::path& path) {
    // Lower-cased first, so ".GRB2" matches as well.
    const std::string extension = format::lower(path.extension().string());
    return extension == ".grib2" || extension == ".grb2" || extension == ".grb";
}

// Producers such as NCEP name their files without a GRIB extension
// ("gfs.t12z.pgrb2.0p25.f000"): such a file is known by its first bytes.
bool starts_with_grib_magic(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A file shorter than four bytes or one that cannot be opened fails the read and yields false.
    char magic[4] = {};
    return file.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "GRIB";
}

EncodeResult<std::vector<fs::path>> grib_entries(const fs::path& directory) {
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    std::vector<fs::path> found;
    // Advancing with an error_code ends the loop on a listing error, which is then reported below.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const auto& path = entries->path();
        std::error_code unreadable;  // a dangling link is passed over, as before
        // A name match is taken without a type check, so a directory named x.grib2 is listed and
        // later rejected by check_input_file. The magic is read only from regular files.
        if (is_grib_name(path) ||
            (entries->is_regular_file(unreadable) && starts_with_grib_magic(path)))
            found.push_back(path);
    }
    if (error) return conversion_error("cannot list {}: {}", quoted(directory), error.message());
    // Sorting makes input order follow path order rather than directory order.
    std::ranges::sort(found);
    return found;
}

// An input the build can read. A missing file, one that cannot be looked at, and
// anything but a file (a directory, a fifo, a symbolic link that loops) are told
// apart: "does not exist" would send the reader looking for the wrong fault.
EncodeResult<void> check_input_file(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    // not_found is tested before error because a missing path also sets error.
    if (status.type() == fs::file_type::not_found)
        return conversion_error("input does not exist: {}", quoted(path));
    // A symbolic link loop is let through here and ends at the "not a regular file" message.
    if (error && error != std::errc::too_many_symbolic_link_levels)
        return conversion_error("cannot read {}: {}", quoted(path), error.message());
    if (!fs::is_regular_file(status))
        return conversion_error("{} is not a regular file", quoted(path));
    return {};
}

}  // namespace

EncodeResult<std::vector<fs::path>> discover_inputs(std::span<const fs::path> inputs) {
    if (inputs.empty()) return conversion_error("no GRIB files given");
    std::error_code error;
    // Only a lone argument is tried as a directory. A directory inside a list fails
    // check_input_file.
    if (inputs.size() == 1 && fs::is_directory(inputs.front(), error)) {
        KIV_ASSIGN_OR_RETURN(auto found, grib_entries(inputs.front()));
        if (found.empty())
            return conversion_error("no GRIB files found in {}", quoted(inputs.front()));
        for (const auto& path : found) KIV_TRY(check_input_file(path));
        return found;
    }
    for (const auto& input : inputs) KIV_TRY(check_input_file(input));
    return std::vector<fs::path>(inputs.begin(), inputs.end());
}

EncodeResult<std::optional<std::vector<fs::path>>> discover_family_frames(const fs::path& directory,
                                                                          const SourceSpec& spec) {
    for (const FamilySpec& family : spec.families) {
        // The first gridded family that has a subdirectory decides the list, and later families
        // are not looked at.
        if (!family.grid) continue;
        const auto subdirectory = directory / family.name;
        std::error_code error;
        // A subdirectory that is missing or cannot be examined is skipped rather than reported.
        if (!fs::is_directory(subdirectory, error)) continue;
        KIV_ASSIGN_OR_RETURN(auto found, grib_entries(subdirectory));
        if (found.empty())
            return conversion_error("no GRIB files found in {}", quoted(subdirectory));
        for (auto& path : found) {
            // Each name is mapped back to the run directory, so sub/a.grib2 becomes
            // directory/a.grib2, which must be a regular file.
            path = directory / path.filename();
            KIV_TRY(check_input_file(path));
        }
        return std::optional(std::move(found));
    }
    return std::optional<std::vector<fs::path>>();
}

EncodeResult<Frame> reference_inventory(const fs::path& first, const SourceSpec& spec,
                                        std::span<const std::string> wanted) {
    const auto overrides = spec.statistical_overrides;
    // wanted is passed as both the requested and the optional ids, so any wanted id may be missing
    // without failing inspection.
    KIV_ASSIGN_OR_RETURN(Frame inventory, inspect_grib_multi(first, wanted, wanted, overrides));
    for (const FamilySpec& family : spec.families) {
        std::vector<std::string> ids;
        for (const std::string& id : wanted)
            if (std::ranges::find(family.variables, id) != family.variables.end())
                ids.push_back(id);
        const fs::path path = family_frame_path(first, family.name);
        std::error_code error;
        // A family is skipped when none of the wanted ids belong to it or its file for this frame
        // does not exist.
        if (ids.empty() || !fs::exists(path, error)) continue;
        KIV_ASSIGN_OR_RETURN(Frame entries, inspect_grib_multi(path, ids, ids, overrides));
        for (auto& entry : entries) {
            // A replaced entry keeps its position in the inventory, and a new id is appended.
            auto same = std::ranges::find(inventory, entry.first, &FrameEntry::first);
            if (same != inventory.end())
                *same = std::move(entry);
            else
                inventory.push_back(std::move(entry));
        }
    }
    return inventory;
}

}  // namespace kiv
