/*
 * Stages a build's outputs in a private area of the output folder and publishes them through a
 * journal. Staging::create makes the area with its "new" and "old" folders. The build writes into
 * files(), or into part folders whose files adopt moves there, and stage_beside writes each
 * manifest or pointer as a temporary beside its name after recording it in the journal. publish
 * records the device and inode of every staged entry and temporary, flushes the file system,
 * commits the journal and replays it; replay compares those identities, so a second run skips
 * finished steps. recover_publications replays or rolls back areas left by killed builds, and the
 * destructor rolls back any Staging that never committed.
 */
#include "encode/output/publication.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "encode/output/atomic_file.hpp"
#include "encode/output/atomic_swap.hpp"
#include "encode/output/log.hpp"
#include "format/file_descriptor.hpp"
#include "format/whole_file.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The journal's file name inside each staging area; both read_journal and write_journal use it.
constexpr std::string_view kJournalName = "journal";

// Identity is device plus inode, read with lstat so that a link is identified as itself and not as
// its target; an absent path gives nullopt, which compares unequal to any recorded identity.
std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
}

std::unexpected<EncodeError> publish_failure(const fs::path& path, int error) {
    return conversion_error("cannot publish {}: {}", quoted(path), system_error_text(error));
}

// Puts one staged entry in its published place. Safe to run again after a
// crash: an entry already in place (the same file) is left as it is, and a
// replaced one is never followed if it is a link.
EncodeResult<void> place_entry(const fs::path& staged, const fs::path& published,
                               const fs::path& aside, const FileIdentity& identity,
                               const fs::path& area) {
    // The published name already carrying the staged identity means an earlier replay moved it
    // there; returning here lets a replay run again after a crash without touching that entry.
    if (identity_of(published) == identity) return {};
    // Otherwise the staged copy must still carry its recorded identity; when neither name holds it
    // the entry cannot be placed, and the error points at the area to remove.
    if (identity_of(staged) != identity)
        return conversion_error(
            "cannot finish publishing {}: its staged copy is gone from {}; remove that folder to "
            "give the publication up",
            quoted(published), quoted(area));
    // The replaced entry lands in the area (at the staged name or aside), to be
    // removed with it.
    const auto replaced = swap_into_place(staged, published, aside);
    // The error names the path and errno that the swap reported, not necessarily the published
    // name.
    if (!replaced) return publish_failure(replaced.error().path, replaced.error().error);
    return {};
}

// A bare file name yields "." so that sync_directory always gets a folder to flush.
fs::path parent_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Carries a committed journal out: the entries, the folder's flush, then each
// file beside its name in order (the manifest before its pointer), and last
// the area itself with whatever the publication replaced.
EncodeResult<void> replay(const fs::path& output_dir, const fs::path& area,
                          const Journal& journal) {
    // Entries go in journal order, which publish fills from the sorted names of the "new" folder.
    for (const JournalEntry& entry : journal.entries)
        KIV_TRY(place_entry(area / "new" / entry.name, output_dir / entry.name,
                            area / "old" / entry.name, entry.identity, area));
    // The folder is flushed once, after all swaps, so every entry is durable before the manifest
    // or pointer is renamed onto its name.
    if (!journal.entries.empty()) KIV_TRY(sync_directory(output_dir));
    for (const JournalFile& file : journal.files) {
        // A temporary that no longer has its recorded identity was renamed by an earlier run.
        if (identity_of(file.temporary) != file.identity) continue;  // renamed before
        // Each rename replaces the published file in one step, and its folder is flushed before
        // the next, so the manifest's rename is durable before the pointer's.
        if (::rename(file.temporary.c_str(), file.published.c_str()) != 0)
            return publish_failure(file.published, errno);
        KIV_TRY(sync_directory(parent_of(file.published)));
    }
    // Removal errors are ignored: a leftover area with its committed journal replays to nothing
    // but another removal, since every step above is skipped once done.
    std::error_code ignored;
    fs::remove_all(area, ignored);
    return {};
}

// Removes what a build staged before its commit: its files beside their names
// and its area.
void roll_back(const fs::path& area, const Journal* journal) {
    // The journal is null when recovery could read none; then only the area is removed.
    if (journal != nullptr) {
        for (const JournalFile& file : journal->files) {
            struct stat status{};
            // Only regular files are unlinked, and lstat does not follow links, so a link or
            // folder found at a temporary's name is left alone.
            if (::lstat(file.temporary.c_str(), &status) == 0 && S_ISREG(status.st_mode))
                ::unlink(file.temporary.c_str());
        }
    }
    std::error_code ignored;
    fs::remove_all(area, ignored);
}

std::optional<Journal> read_journal(const fs::path& area) {
    // A missing or unreadable journal file yields nullopt, which recovery treats as an uncommitted
    // build.
    const auto bytes = decode::read_whole_file(area / kJournalName);
    if (!bytes) return std::nullopt;
    return parse_journal(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// The path with every folder above its last component resolved, so that two
// spellings of one directory entry compare equal.
fs::path entry_path(const fs::path& path) {
    std::error_code error;
    // For example "out/./a/../b/x" becomes the absolute "out/b/x" under the working directory;
    // then only the parent is resolved, so links in "out/b" are followed but a link named x is
    // not.
    const fs::path absolute = fs::absolute(path, error).lexically_normal();
    // A path that ends without a file name, or one that cannot be made absolute, is returned as it
    // stands.
    if (error || !absolute.has_filename()) return absolute;
    const fs::path parent = fs::weakly_canonical(absolute.parent_path(), error);
    return error ? absolute : parent / absolute.filename();
}

// The first component of `path` below `directory`, when it lies below it.
std::optional<fs::path> first_component_below(const fs::path& path, const fs::path& directory) {
    // Both paths are walked component by component; `inner` ends on the first component of `path`
    // past `directory`.
    auto inner = path.begin();
    for (auto outer = directory.begin(); outer != directory.end(); ++outer, ++inner) {
        // For example directory "/d/out/" gives "/", "d", "out", "" and path "/d/out/m.json"
        // yields "m.json"; a path equal to the directory yields nullopt.
        if (outer->empty()) continue;  // the trailing separator of a folder
        if (inner == path.end() || *inner != *outer) return std::nullopt;
    }
    if (inner == path.end()) return std::nullopt;
    return *inner;
}

EncodeResult<void> check_one_path(const fs::path& path, std::string_view what,
                                  const fs::path& folder, std::span<const std::string> written) {
    // A path outside the output folder cannot collide with anything the build writes.
    const auto name = first_component_below(entry_path(path), folder);
    if (!name) return {};
    const std::string text = name->string();
    // Only the first component below the folder is compared, so "written/x" is refused as well as
    // "written".
    if (std::ranges::find(written, text) == written.end() && !text.starts_with(kStagingPrefix))
        return {};
    return conversion_error("the {} cannot go to {}: the build writes {}", what, quoted(path),
                            quoted(folder / *name));
}

}  // namespace

// The build's files live in the area's "new" folder; replaced entries go to its "old" folder.
Staging::Staging(fs::path output_dir, fs::path area)
    : output_dir_(std::move(output_dir)), area_(std::move(area)), files_(area_ / "new") {}

// The source's area is cleared, so its destructor does nothing and only the new object can roll
// back.
Staging::Staging(Staging&& other) noexcept
    : output_dir_(std::move(other.output_dir_)),
      area_(std::exchange(other.area_, fs::path())),
      files_(std::move(other.files_)),
      journal_(std::move(other.journal_)),
      committed_(other.committed_) {}

Staging::~Staging() {
    // An empty area means moved from; after a commit the area is left for replay or for recovery.
    if (area_.empty() || committed_) return;
    roll_back(area_, &journal_);
}

EncodeResult<Staging> Staging::create(const fs::path& output_dir) {
    std::error_code error;
    // An empty output path means the working directory; making it absolute keeps every stored path
    // independent of later changes of working directory.
    const fs::path folder = fs::absolute(output_dir.empty() ? fs::path(".") : output_dir, error);
    if (error) return conversion_error("cannot create {}: {}", quoted(output_dir), error.message());
    // A name collision (EEXIST) retries with a new tag, up to 101 attempts; any other mkdir
    // failure returns at once.
    for (int attempt = 0;; ++attempt) {
        const fs::path area = folder / fmt::format("{}{}", kStagingPrefix, random_tag());
        if (::mkdir(area.c_str(), 0700) == 0) {
            // The Staging object exists before the subfolders are made, so a failure below returns
            // and its destructor removes the area.
            Staging staging(folder, area);
            for (const char* part : {"new", "old"})
                if (::mkdir((area / part).c_str(), 0777) != 0)
                    return conversion_error("cannot create {}: {}", quoted(area / part),
                                            system_error_text(errno));
            return staging;
        }
        if (errno != EEXIST || attempt == 100)
            return conversion_error("cannot create {}: {}", quoted(area), system_error_text(errno));
    }
}

EncodeResult<fs::path> Staging::part_folder() {
    for (int attempt = 0;; ++attempt) {
        // Part folders live inside the area and are removed with it unless adopt moved their files
        // out.
        const fs::path folder = area_ / fmt::format("part.{}", random_tag());
        if (::mkdir(folder.c_str(), 0777) == 0) return folder;
        if (errno != EEXIST || attempt == 100)
            return conversion_error("cannot create {}: {}", quoted(folder),
                                    system_error_text(errno));
    }
}

EncodeResult<void> Staging::adopt(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> entries;
    // All names are listed before any rename, so the folder is not changed while it is iterated.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    if (error) return conversion_error("cannot list {}: {}", quoted(folder), error.message());
    for (const fs::path& entry : entries) {
        const fs::path staged = files_ / entry.filename();
        // RENAME_NOREPLACE fails with EEXIST instead of overwriting a name another part already
        // staged.
        if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, staged.c_str(), RENAME_NOREPLACE) != 0)
            return publish_failure(staged, errno);
    }
    return {};
}

EncodeResult<void> Staging::write_journal() const {
    // The whole journal is serialized and rewritten on every change.
    const std::string text = serialize_journal(journal_);
    return write_atomic(area_ / kJournalName,
                        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

EncodeResult<void> Staging::stage_beside(const fs::path& path,
                                         std::span<const std::uint8_t> bytes) {
    std::error_code error;
    const fs::path published = fs::absolute(path, error);
    if (error) return conversion_error("cannot create {}: {}", quoted(path), error.message());
    if (const auto parent = published.parent_path(); !parent.empty()) {
        fs::create_directories(parent, error);
        if (error) return conversion_error("cannot create {}: {}", quoted(parent), error.message());
    }
    // Recorded before it exists, so that a build killed while writing it
    // leaves a name the next build finds and removes.
    journal_.files.push_back({published, beside(published, ".tmp"), {}});
    KIV_TRY(write_journal());
    return write_new_file(journal_.files.back().temporary, bytes);
}

EncodeResult<void> Staging::publish() {
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(files_, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    if (error) return conversion_error("cannot list {}: {}", quoted(files_), error.message());
    // Sorting gives the entries a fixed order, which the journal keeps for replay and recovery.
    std::ranges::sort(names);
    for (std::string& name : names) {
        const auto identity = identity_of(files_ / name);
        // identity_of keeps errno from the failed lstat, so the error names its cause.
        if (!identity) return publish_failure(files_ / name, errno);
        journal_.entries.push_back({std::move(name), *identity});
    }
    for (JournalFile& file : journal_.files) {
        const auto identity = identity_of(file.temporary);
        if (!identity) return publish_failure(file.temporary, errno);
        file.identity = *identity;
    }
    // Everything staged reaches the disk before anything is published.
    format::FileDescriptor area(::open(area_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (area.get() < 0 || ::syncfs(area.get()) != 0)
        return conversion_error("cannot write {}: {}", quoted(area_), system_error_text(errno));
    // The committed flag reaches the journal before committed_ is set: if writing it fails the
    // destructor rolls back; once it succeeds a failed replay leaves the area for the next build.
    journal_.committed = true;
    KIV_TRY(write_journal());
    committed_ = true;
    return replay(output_dir_, area_, journal_);
}

EncodeResult<void> recover_publications(const fs::path& output_dir) {
    std::error_code error;
    const fs::path folder = fs::absolute(output_dir.empty() ? fs::path(".") : output_dir, error);
    std::vector<fs::path> areas;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        // Only real folders with the staging prefix count; links with that name are skipped.
        if (it->path().filename().string().starts_with(kStagingPrefix) && !it->is_symlink(kind) &&
            it->is_directory(kind))
            areas.push_back(it->path());
    }
    if (error) return conversion_error("cannot list {}: {}", quoted(output_dir), error.message());
    // Areas are handled in sorted name order.
    std::ranges::sort(areas);
    for (const fs::path& area : areas) {
        const auto journal = read_journal(area);
        // An unreadable or uncommitted journal means the build never published, so what it staged
        // is removed.
        if (!journal || !journal->committed) {
            roll_back(area, journal ? &*journal : nullptr);
            continue;
        }
        // A failed replay stops recovery and leaves this and any later areas in place.
        KIV_TRY(replay(folder, area, *journal));
        log_warning("finished the publication of a build stopped while publishing in {}",
                    quoted(output_dir));
    }
    return {};
}

EncodeResult<void> check_publication_paths(const fs::path& output_dir,
                                           std::span<const std::string> written,
                                           const fs::path* manifest_path,
                                           const fs::path* latest_path) {
    std::error_code error;
    // The folder is canonicalized so it compares with paths made by entry_path.
    const fs::path folder =
        fs::weakly_canonical(fs::absolute(output_dir.empty() ? fs::path(".") : output_dir), error);
    if (manifest_path) KIV_TRY(check_one_path(*manifest_path, "manifest", folder, written));
    if (latest_path) KIV_TRY(check_one_path(*latest_path, "latest pointer", folder, written));
    // Two spellings of one entry compare equal after entry_path, e.g. "a/m.json" and "./a/m.json".
    if (manifest_path && latest_path && entry_path(*manifest_path) == entry_path(*latest_path))
        return conversion_error("the latest pointer cannot replace its manifest: {}",
                                quoted(*latest_path));
    return {};
}

}  // namespace kiv
