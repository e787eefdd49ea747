/*
 * Tests write_atomic, which writes bytes to a path by way of a temporary file: it creates missing
 * parent directories, never follows links, and leaves no temporary behind whether it succeeds or
 * fails. Failures carry the quoted path and the system error text. The fixture gives each test its
 * own directory under the temp directory and clears it before and after. Also checks that quoted
 * escapes quotes and backslashes.
 */
#include "encode/output/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary; a missing file yields an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WriteAtomic : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test name and process id keep runs and tests from sharing a directory; remove_all
        // first clears leftovers of an earlier run.
        root_ = fs::temp_directory_path() /
                fmt::format("kiv-atomic-{}-{}",
                            ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                            ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Sorted, since directory_iterator yields entries in no specified order.
    static std::vector<std::string> names(const fs::path& directory) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(directory))
            found.push_back(entry.path().filename().string());
        std::ranges::sort(found);
        return found;
    }

    // A view over the text's bytes with no copy, so the text must outlive the span.
    static std::span<const std::uint8_t> bytes(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    fs::path root_;
};

TEST_F(WriteAtomic, CreatesMissingDirectoriesAndLeavesNoTemporary) {
    const auto path = root_ / "a" / "b" / "out.kiv";
    ASSERT_TRUE(write_atomic(path, bytes("payload")));
    EXPECT_EQ(slurp(path), "payload");
    // Only the final name remains, so the temporary was renamed or removed.
    EXPECT_EQ(names(root_ / "a" / "b"), std::vector<std::string>{"out.kiv"});
}

// Links planted at the final name and at the name earlier writers used for
// their temporary point outside; none of them is written through.
TEST_F(WriteAtomic, NeverWritesThroughALink) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim") << "precious";
    fs::create_directories(root_ / "out");
    const auto path = root_ / "out" / "out.kiv";
    fs::create_symlink(outside / "victim", path);
    // A second link sits at the ".tmp" name next to the target.
    fs::create_symlink(outside / "victim", root_ / "out" / "out.kiv.tmp");
    ASSERT_TRUE(write_atomic(path, bytes("new")));
    EXPECT_EQ(slurp(outside / "victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(slurp(path), "new");
    // The planted ".tmp" link is still there, so the write neither used nor removed that name.
    EXPECT_EQ(names(root_ / "out"), (std::vector<std::string>{"out.kiv", "out.kiv.tmp"}));
    EXPECT_EQ(names(outside), std::vector<std::string>{"victim"});
}

TEST_F(WriteAtomic, FailuresNameTheQuotedPathAndTheSystemError) {
    // A regular file named "file" blocks any directory under it.
    std::ofstream(root_ / "file") << "x";
    struct Case {
        fs::path path;
        std::string message;
    };
    const std::vector<Case> cases = {
        // The parent directory cannot be created under a regular file.
        {root_ / "file" / "sub" / "out.kiv",
         fmt::format("cannot create \"{}\": Not a directory", (root_ / "file" / "sub").string())},
        // The parent directory path is taken by a regular file.
        {root_ / "file" / "out.kiv",
         fmt::format("cannot create \"{}\": Not a directory", (root_ / "file").string())},
    };
    for (const auto& c : cases) {
        auto written = write_atomic(c.path, bytes("x"));
        ASSERT_FALSE(written) << c.path;
        EXPECT_EQ(written.error().message(), c.message);
        // On failure nothing appears at the target.
        EXPECT_FALSE(fs::exists(c.path));
    }
}

TEST_F(WriteAtomic, AFailedRenameKeepsTheOldContentAndRemovesTheTemporary) {
    // A non-empty directory under the final name cannot be replaced.
    const auto path = root_ / "out.kiv";
    // The non-empty subdirectory makes the final rename fail.
    fs::create_directories(path / "inside");
    auto written = write_atomic(path, bytes("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              fmt::format("cannot publish \"{}\": Is a directory", path.string()));
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    // Only the old directory is listed, so the temporary was removed after the failed rename.
    EXPECT_EQ(names(root_), std::vector<std::string>{"out.kiv"});
}

TEST(Quoted, EscapesQuotesAndBackslashes) {
    EXPECT_EQ(quoted("/tmp/plain.kiv"), "\"/tmp/plain.kiv\"");
    // Traced: a"b\c becomes "a\"b\\c", with each quote and backslash escaped by a backslash.
    EXPECT_EQ(quoted("/tmp/a\"b\\c"), "\"/tmp/a\\\"b\\\\c\"");
}

}  // namespace
}  // namespace kiv
