/*
 * Tests swap_into_place, which moves a new file or directory onto a name. It returns, as an
 * optional path, the place where the previous occupant now sits, and it is empty when the name was
 * free. On failure it reports the target path and an errno value and leaves the target untouched.
 * Helpers build entries whose kind is told apart by type and whose contents are told apart by
 * text.
 */
#include "encode/output/atomic_swap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// An entry that is a directory holding one file, or a file; its text tells it apart.
enum class Kind { none, file, directory };

// Kind::none creates nothing; a directory holds one zarr.json carrying the text.
void make(const fs::path& path, Kind kind, const std::string& text) {
    if (kind == Kind::file) write(path, text);
    if (kind == Kind::directory) {
        fs::create_directory(path);
        write(path / "zarr.json", text);
    }
}

// Reads zarr.json for a directory and the file itself otherwise.
std::string text_of(const fs::path& path) {
    return fs::is_directory(path) ? slurp(path / "zarr.json") : slurp(path);
}

TEST(SwapIntoPlace, TheNewEntryTakesTheNameAndTheOldOneIsHandedBack) {
    const fs::path root = fs::temp_directory_path() / fmt::format("kiv-swap-{}", ::getpid());
    struct Case {
        Kind from;
        Kind to;
    };
    // Every pairing of file or directory over nothing, a file or a directory.
    const Case cases[] = {{Kind::directory, Kind::none}, {Kind::directory, Kind::directory},
                          {Kind::file, Kind::none},      {Kind::file, Kind::file},
                          {Kind::directory, Kind::file}, {Kind::file, Kind::directory}};
    for (const Case& c : cases) {
        // The trace prints the enum values as numbers: none 0, file 1, directory 2.
        SCOPED_TRACE(fmt::format("{} over {}", static_cast<int>(c.from), static_cast<int>(c.to)));
        // Each case starts from an empty root.
        fs::remove_all(root);
        fs::create_directories(root);
        make(root / "new", c.from, "new");
        make(root / "name", c.to, "old");
        const auto replaced = swap_into_place(root / "new", root / "name", root / "aside");
        // error().error holds the errno value.
        ASSERT_TRUE(replaced.has_value()) << replaced.error().error;
        EXPECT_EQ(text_of(root / "name"), "new");
        // The name takes the type of the new entry, whatever stood there before.
        EXPECT_EQ(fs::is_directory(root / "name"), c.from == Kind::directory);
        if (c.to == Kind::none) {
            EXPECT_FALSE(replaced->has_value());
        } else {
            // What stood there is handed back whole, for the caller to remove.
            ASSERT_TRUE(replaced->has_value());
            EXPECT_EQ(text_of(**replaced), "old");
        }
    }
    fs::remove_all(root);
}

TEST(SwapIntoPlace, AFailureNamesTheTargetAndLeavesItAsItWas) {
    const fs::path root = fs::temp_directory_path() / fmt::format("kiv-swap-fail-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root);
    make(root / "name", Kind::directory, "old");
    // The source "gone" does not exist; the error names the target path, not the source.
    const auto missing = swap_into_place(root / "gone", root / "name", root / "aside");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().path, root / "name");
    EXPECT_EQ(missing.error().error, ENOENT);
    // The old directory keeps its contents.
    EXPECT_EQ(text_of(root / "name"), "old");
    fs::remove_all(root);
}

}  // namespace
}  // namespace kiv
