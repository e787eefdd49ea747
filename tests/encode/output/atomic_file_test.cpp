#include "encode/output/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WriteAtomic : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                fmt::format("kiv-atomic-{}-{}",
                            ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                            ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    static std::span<const std::uint8_t> bytes(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    fs::path root_;
};

TEST_F(WriteAtomic, CreatesMissingDirectoriesAndLeavesNoTemporary) {
    const auto path = root_ / "a" / "b" / "out.kiv";
    ASSERT_TRUE(write_atomic(path, bytes("payload")));
    EXPECT_EQ(slurp(path), "payload");
    EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "out.kiv.tmp"));
}

TEST_F(WriteAtomic, ReusesAStaleTemporaryAndReplacesTheFile) {
    const auto path = root_ / "out.kiv";
    std::ofstream(root_ / "out.kiv.tmp") << "a much longer stale temporary file";
    std::ofstream(path) << "old";
    ASSERT_TRUE(write_atomic(path, bytes("new")));
    EXPECT_EQ(slurp(path), "new");
    EXPECT_FALSE(fs::exists(root_ / "out.kiv.tmp"));
}

TEST_F(WriteAtomic, FailuresNameTheQuotedPathAndTheSystemError) {
    std::ofstream(root_ / "file") << "x";
    fs::create_directories(root_ / "dir.kiv.tmp");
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
        // The temporary name is taken by a directory.
        {root_ / "dir.kiv",
         fmt::format("cannot create \"{}\": Is a directory", (root_ / "dir.kiv.tmp").string())},
    };
    for (const auto& c : cases) {
        auto written = write_atomic(c.path, bytes("x"));
        ASSERT_FALSE(written) << c.path;
        EXPECT_EQ(written.error().kind(), EncodeError::Kind::bundle);
        EXPECT_EQ(written.error().message(), c.message);
        EXPECT_FALSE(fs::exists(c.path));
    }
}

TEST_F(WriteAtomic, AFailedRenameKeepsTheOldContentAndTheTemporary) {
    // A non-empty directory under the final name cannot be replaced.
    const auto path = root_ / "out.kiv";
    fs::create_directories(path / "inside");
    auto written = write_atomic(path, bytes("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              fmt::format("cannot publish \"{}\": Is a directory", path.string()));
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    EXPECT_EQ(slurp(root_ / "out.kiv.tmp"), "new");
}

TEST(Quoted, EscapesQuotesAndBackslashes) {
    EXPECT_EQ(quoted("/tmp/plain.kiv"), "\"/tmp/plain.kiv\"");
    EXPECT_EQ(quoted("/tmp/a\"b\\c"), "\"/tmp/a\\\"b\\\\c\"");
}

}  // namespace
}  // namespace kiv
