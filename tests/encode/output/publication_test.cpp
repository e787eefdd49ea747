/*
 * Tests how a build's outputs are published. A `Journal` must round-trip exactly, and any cut-off
 * or malformed journal is rejected. A `Staging` collects new top-level entries plus files staged
 * beside their final names; `publish` swaps them in, while destroying it unpublished takes
 * everything back. `recover_publications` finishes committed stages left by a killed build,
 * removes the rest, and leaves nothing to do on a second run. The tests also cover `OutputLock`,
 * which lets one holder at a time write a folder, and `check_publication_paths`, which rejects
 * manifest or pointer paths that land on the build's own files or on each other.
 */
#include "encode/output/publication.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encode/output/atomic_file.hpp"
#include "encode/output/journal.hpp"
#include "encode/output/output_lock.hpp"
#include "support/bundle_fixture.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Names are sorted so that comparisons do not depend on directory order. Hidden names are listed
// too, so a leftover staging folder or temporary file makes a check fail.
std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The fields, each followed by a NUL.
std::string fields(const std::vector<std::string>& parts) {
    // A NUL also follows the last field, so `"end"` is terminated like every other field.
    std::string joined;
    for (const std::string& part : parts) joined += part + '\0';
    return joined;
}

// Device and inode from `lstat`, which does not follow symlinks. A rename within a file system
// keeps both, so a moved file still matches its recorded identity.
FileIdentity identity(const fs::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

TEST(Journal, KeepsEveryPathByteForByteAndRefusesAnythingButAWholeJournal) {
    // A name containing a raw high byte and a newline, together with the largest `uint64` value,
    // shows that paths and numbers survive serialization byte for byte.
    const Journal journal{
        .committed = true,
        .entries = {{"tmp2m.kiv", {1, 2}}, {"na\xefve\nname.zarr", {3, 18446744073709551615u}}},
        .files = {{"/srv/runs/manifest.json", "/srv/runs/.manifest.json.0123abcd.tmp", {5, 6}},
                  {"/srv/live/la test.json", "/srv/live/.la test.json.89abcdef.tmp", {7, 8}}},
    };
    const std::string text = serialize_journal(journal);
    EXPECT_EQ(parse_journal(text), journal);
    // A journal cut short anywhere, as by a crash while writing it, is no journal.
    for (std::size_t length = 0; length < text.size(); ++length)
        EXPECT_FALSE(parse_journal(std::string_view(text).substr(0, length))) << length;

    // The smallest accepted journal: header, version 1, state `prepared`, then `end`, with no
    // entries or files.
    EXPECT_TRUE(parse_journal(fields({"kiv-publication", "1", "prepared", "end"})));
    // Rejected forms: a wrong version, an unknown state, trailing data, entry names that are not
    // one plain name, signed, non-digit or over-range numbers, a relative file path, a file record
    // before an entry, and an unknown record kind.
    const std::vector<std::vector<std::string>> refused = {
        {"kiv-publication", "2", "prepared", "end"},       // another version
        {"kiv-publication", "1", "published", "end"},      // no such state
        {"kiv-publication", "1", "prepared", "end", "x"},  // bytes after the end
        {"kiv-publication", "1", "prepared", "entry", "../x", "1", "2", "end"},  // not one entry
        {"kiv-publication", "1", "prepared", "entry", "a/b", "1", "2", "end"},
        {"kiv-publication", "1", "prepared", "entry", "..", "1", "2", "end"},
        {"kiv-publication", "1", "prepared", "entry", "x", "-1", "2", "end"},  // no sign
        {"kiv-publication", "1", "prepared", "entry", "x", "1", "2x", "end"},
        {"kiv-publication", "1", "prepared", "entry", "x", "1", "99999999999999999999", "end"},
        {"kiv-publication", "1", "prepared", "file", "relative/m.json", "/a/.m.tmp", "1", "2",
         "end"},
        {"kiv-publication", "1", "prepared", "file", "/m.json", "/.m.tmp", "1", "2", "entry", "x",
         "1", "2", "end"},  // entries come first
        {"kiv-publication", "1", "prepared", "other", "end"},
    };
    for (const auto& c : refused) EXPECT_FALSE(parse_journal(fields(c))) << c[3];
}

class Publication : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(out_);
        fs::create_directories(meta_);
    }
    // `out_` and `meta_` are declared after `root_`, so they are initialized from an already
    // constructed `root_`.
    testing::ScratchDirectory root_{"kiv-publication"};
    fs::path out_ = root_ / "out";
    fs::path meta_ = root_ / "meta";
};

TEST_F(Publication, StagedFilesReplaceThePublishedOnesAndOnlyThen) {
    std::ofstream(out_ / "a.kiv") << "old a";
    fs::create_directories(out_ / "b.zarr" / "old");
    // `mine.txt` is never staged, which shows that publishing leaves unrelated files alone.
    std::ofstream(out_ / "mine.txt") << "the user's";
    {
        auto staging = Staging::create(out_);
        ASSERT_TRUE(staging) << staging.error().message();
        ASSERT_TRUE(write_atomic(staging->files() / "a.kiv", bytes("new a")));
        fs::create_directories(staging->files() / "b.zarr" / "new");
        ASSERT_TRUE(write_atomic(staging->files() / "c.kiv", bytes("new c")));
        // The manifest is staged in `meta_`, outside the staged entries. The final listing of
        // `meta_` shows that no temporary file stays behind.
        ASSERT_TRUE(staging->stage_beside(meta_ / "manifest.json", bytes("manifest")));
        // Staged, nothing published yet.
        EXPECT_EQ(slurp(out_ / "a.kiv"), "old a");
        EXPECT_FALSE(fs::exists(meta_ / "manifest.json"));
        ASSERT_TRUE(staging->publish());
    }
    // `b.zarr` is replaced as a whole: its `old` child is gone, and no staging folder is left in
    // `out_`.
    EXPECT_EQ(entries(out_), (std::vector<std::string>{"a.kiv", "b.zarr", "c.kiv", "mine.txt"}));
    EXPECT_EQ(slurp(out_ / "a.kiv"), "new a");
    EXPECT_EQ(entries(out_ / "b.zarr"), std::vector<std::string>{"new"});
    EXPECT_EQ(entries(meta_), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(slurp(meta_ / "manifest.json"), "manifest");
}

TEST_F(Publication, AnUnpublishedStagingTakesEverythingBack) {
    std::ofstream(out_ / "a.kiv") << "old a";
    {
        auto staging = Staging::create(out_);
        ASSERT_TRUE(staging);
        ASSERT_TRUE(write_atomic(staging->files() / "a.kiv", bytes("new a")));
        ASSERT_TRUE(staging->stage_beside(meta_ / "manifest.json", bytes("manifest")));
        ASSERT_TRUE(staging->stage_beside(meta_ / "latest.json", bytes("pointer")));
    }  // the build failed
    // The staging object was destroyed without `publish`. The old file survives, and the staging
    // folder and both temporaries beside their targets are removed.
    EXPECT_EQ(entries(out_), std::vector<std::string>{"a.kiv"});
    EXPECT_EQ(slurp(out_ / "a.kiv"), "old a");
    EXPECT_TRUE(entries(meta_).empty());
}

// What a killed build leaves, made by hand: a committed publication whose
// first entry was already moved, one that never committed, and one with no
// journal at all. Recovery finishes the first and removes the others, and a
// second recovery finds nothing left to do.
TEST_F(Publication, RecoveryFinishesACommittedPublicationAndRemovesTheRest) {
    std::ofstream(out_ / "a.kiv") << "old a";
    std::ofstream(out_ / "b.kiv") << "old b";
    std::ofstream(meta_ / "manifest.json") << "old manifest";

    // Hand-built stage folder with `new`, `old` and a journal, laid out as `recover_publications`
    // expects to find it.
    const fs::path committed = out_ / ".kiv-stage.00000001";
    fs::create_directories(committed / "new");
    fs::create_directories(committed / "old");
    std::ofstream(committed / "new" / "a.kiv") << "new a";
    std::ofstream(committed / "new" / "b.kiv") << "new b";
    const fs::path manifest_temporary = meta_ / ".manifest.json.00000001.tmp";
    std::ofstream(manifest_temporary) << "new manifest";
    // Identities are taken while the files are still in `new`. The rename below keeps the inode,
    // so `a.kiv` in `out_` still matches its recorded identity.
    const Journal journal{
        .committed = true,
        .entries = {{"a.kiv", identity(committed / "new" / "a.kiv")},
                    {"b.kiv", identity(committed / "new" / "b.kiv")}},
        .files = {{meta_ / "manifest.json", manifest_temporary, identity(manifest_temporary)}},
    };
    std::ofstream(committed / "journal") << serialize_journal(journal);
    // This simulates a kill after the first move: `a.kiv` is in place, while `b.kiv` and the
    // manifest are still pending.
    fs::rename(committed / "new" / "a.kiv", out_ / "a.kiv");  // killed after the first move

    const fs::path prepared = out_ / ".kiv-stage.00000002";
    fs::create_directories(prepared / "new");
    std::ofstream(prepared / "new" / "b.kiv") << "other b";
    const fs::path pointer_temporary = meta_ / ".latest.json.00000002.tmp";
    std::ofstream(pointer_temporary) << "other pointer";
    // The journal is not committed, so its pointer temporary must be deleted and `latest.json`
    // never created.
    std::ofstream(prepared / "journal")
        << serialize_journal({.committed = false,
                              .entries = {},
                              .files = {{meta_ / "latest.json", pointer_temporary, {}}}});
    // A stage folder with no journal at all is simply removed.
    fs::create_directories(out_ / ".kiv-stage.00000003" / "new" / "c.zarr");

    // The second round proves that recovery can be repeated and that it changes nothing once done.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(recover_publications(out_));
        EXPECT_EQ(entries(out_), (std::vector<std::string>{"a.kiv", "b.kiv"}));
        EXPECT_EQ(slurp(out_ / "a.kiv"), "new a");
        EXPECT_EQ(slurp(out_ / "b.kiv"), "new b");
        EXPECT_EQ(entries(meta_), std::vector<std::string>{"manifest.json"});
        EXPECT_EQ(slurp(meta_ / "manifest.json"), "new manifest");
    }
}

TEST_F(Publication, OneBuildHoldsAFolderAndTakesBackOnlyTheFoldersItMade) {
    const fs::path folder = root_ / "a" / "b";
    {
        // `acquire` creates the missing `a/b`. A second acquire while the first lock is held fails
        // and names the folder.
        auto first = OutputLock::acquire(folder);
        ASSERT_TRUE(first) << first.error().message();
        const auto second = OutputLock::acquire(folder);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(),
                  fmt::format("another build is writing {}", quoted(folder)));
    }
    // The build created both `a` and `a/b`, and both are removed on release because they are still
    // empty.
    EXPECT_FALSE(fs::exists(root_ / "a"));  // made by the build, which then wrote nothing

    // Here `a` already exists and `b` receives a file, so nothing is taken back on release.
    fs::create_directories(root_ / "a");
    {
        auto lock = OutputLock::acquire(folder);
        ASSERT_TRUE(lock);
        std::ofstream(folder / "tmp2m.kiv") << "published";
    }
    EXPECT_TRUE(fs::exists(folder / "tmp2m.kiv"));
    {
        // `root_/c` is created by the lock and removed again on release, as the listing below
        // shows.
        auto lock = OutputLock::acquire(root_ / "c");
        ASSERT_TRUE(lock);
    }
    EXPECT_EQ(entries(root_.path()), (std::vector<std::string>{"a", "meta", "out"}));
}

TEST_F(Publication, ManifestAndPointerPathsOntoTheBuildsFilesAreRefused) {
    const std::vector<std::string> written = {"tmp2m.kiv", "tmp2m.zarr"};
    struct Case {
        fs::path manifest;
        fs::path pointer;
        std::string refused;  // empty: accepted
    };
    // A path relative to the working folder shows that paths are compared after resolving, while
    // the message quotes the path as given.
    const fs::path relative_out = fs::relative(out_);
    // Accepted: a manifest in `out_` under a name the build does not write. Refused: a manifest on
    // a written file, a manifest inside a written zarr folder (reported as the folder), a pointer
    // on a written file given by a relative path, and a pointer that resolves to the manifest.
    const std::vector<Case> cases = {
        {out_ / "manifest.json", meta_ / "latest.json", ""},
        {out_ / "tmp2m.kiv", meta_ / "latest.json",
         fmt::format("the manifest cannot go to {}: the build writes {}",
                     quoted(out_ / "tmp2m.kiv"), quoted(out_ / "tmp2m.kiv"))},
        {out_ / "." / "tmp2m.zarr" / "zarr.json", meta_ / "latest.json",
         fmt::format("the manifest cannot go to {}: the build writes {}",
                     quoted(out_ / "." / "tmp2m.zarr" / "zarr.json"), quoted(out_ / "tmp2m.zarr"))},
        {meta_ / "manifest.json", relative_out / "tmp2m.kiv",
         fmt::format("the latest pointer cannot go to {}: the build writes {}",
                     quoted(relative_out / "tmp2m.kiv"), quoted(out_ / "tmp2m.kiv"))},
        {meta_ / "manifest.json", meta_ / ".." / "meta" / "manifest.json",
         fmt::format("the latest pointer cannot replace its manifest: {}",
                     quoted(meta_ / ".." / "meta" / "manifest.json"))},
    };
    for (const Case& c : cases) {
        const auto checked = check_publication_paths(out_, written, &c.manifest, &c.pointer);
        if (c.refused.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            ASSERT_FALSE(checked) << c.manifest;
            EXPECT_EQ(checked.error().message(), c.refused);
        }
    }
}

}  // namespace
}  // namespace kiv
