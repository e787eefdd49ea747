/*
 * Tests read_whole_file on a binary file, an empty file, a missing path and a directory, checking
 * the exact bytes or the system error code returned. Each test works in its own temporary
 * directory, removed in TearDown.
 */
#include "format/whole_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class WholeFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ =
            fs::temp_directory_path() / fs::path("kiv_whole_file_" + std::to_string(::getpid()));
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path directory_;
};

TEST_F(WholeFileTest, ReadsEveryByte) {
    const fs::path path = directory_ / "bytes.bin";
    std::string content(70000, '\0');
    // Multiplying the index by 31 and truncating to a byte produces every byte value, NUL
    // included, and the 70000-byte length exceeds 65536.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
    std::ofstream(path, std::ios::binary) << content;

    auto bytes = kiv::decode::read_whole_file(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
}

TEST_F(WholeFileTest, ReadsAnEmptyFile) {
    const fs::path path = directory_ / "empty.bin";
    std::ofstream(path, std::ios::binary).flush();
    auto bytes = kiv::decode::read_whole_file(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(bytes->empty());
}

TEST_F(WholeFileTest, ReportsTheOperatingSystemError) {
    auto missing = kiv::decode::read_whole_file(directory_ / "missing.kiv");
    ASSERT_FALSE(missing.has_value());
    // The error comes back as an error code, compared here in the generic category, and not as an
    // exception.
    EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::generic_category()));

    auto directory = kiv::decode::read_whole_file(directory_);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), std::error_code(EISDIR, std::generic_category()));
}

}  // namespace
