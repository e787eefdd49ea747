#include "encode/driver/group_publication.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Every file under `root`, relative to it.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), root).string());
    std::ranges::sort(found);
    return found;
}

// A publication adopts only folders its tasks made inside its own area: a
// folder named by mistake (or by a hostile caller) elsewhere, or the area's
// own folders, is refused and nothing moves or is published.
TEST(GroupPublication, RefusesAFolderOutsideItsAreaAndPublishesNothing) {
    const fs::path root = fs::temp_directory_path() / fmt::format("kiv-groups-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere" / "tmp2m.zarr") << "not a store";
    const fs::path output = root / "out";
    {
        auto publication = GroupPublication::begin(output);
        ASSERT_TRUE(publication) << publication.error().message();
        const fs::path area = publication->attempts();
        for (const fs::path& folder :
             {root / "elsewhere", area / "new", area / "old", area / ".." / "elsewhere"}) {
            const std::vector<fs::path> staged = {folder};
            const std::vector<fs::path> inputs = {root};
            const auto report = publication->publish(staged, {}, inputs, output, ConvertOptions{});
            ASSERT_FALSE(report) << folder;
            EXPECT_NE(report.error().message().find("is not a folder of this build's staging area"),
                      std::string::npos)
                << report.error().message();
        }
    }
    EXPECT_EQ(files_under(root), std::vector<std::string>{"elsewhere/tmp2m.zarr"});
    fs::remove_all(root);
}

}  // namespace
}  // namespace kiv
