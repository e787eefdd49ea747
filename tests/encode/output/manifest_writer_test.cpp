/*
 * Tests how manifests and latest pointers are written: `write_json` writes a missing file, keeps
 * an existing one whose parsed value equals the manifest (bytes and timestamp untouched), and
 * refuses a different or unreadable one unless `force` is set. `publish_manifest` runs
 * `stage_manifest` through a `Staging` and then publishes it, so the tests can check the pointer
 * written beside the manifest. The pointer's `manifestCrc32` is the CRC of the manifest bytes
 * actually left on disk, which may not be the bytes this build would have written. The `JsonFiles`
 * fixture gives each test a fresh directory and removes it afterwards.
 */
#include "encode/output/manifest_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encode/output/manifest.hpp"
#include "encode/output/publication.hpp"
#include "format/format.hpp"
#include "support/json_text.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

json::Value parse(std::string_view text) {
    return testing::json_value(text);
}

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& path, std::string_view text) {
    // The temporary stream truncates the file and writes `text` in binary mode. Because
    // `string_view` carries its size, an embedded NUL is written as well.
    std::ofstream(path, std::ios::binary) << text;
}

std::uint32_t crc_of(std::string_view text) {
    // CRC-32 over the raw bytes. It is compared with the `crc32` that `write_json` reports and
    // with the pointer's `manifestCrc32`.
    return format::crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Fixed run time shared by the manifest and the pointer. Its serialized form appears in the
// expected `runTime` strings below.
const sys_seconds kRunTime = sys_days{2025y / 3 / 1} + 6h;

// A small valid manifest of a gfs build; `length` varies its data.
json::Value manifest_value(std::uint64_t length = 900) {
    // Two bundles: one with a `.kiv` file, a zarr store and a grid, and one with only a zarr
    // store. `length` sets the first bundle's `byteLength`, so 900 and 901 give manifests that
    // differ in that one field.
    const json::Value bundles[] = {
        parse(fmt::format(R"({{"variable":"tmp2m","path":"tmp2m.kiv","byteLength":{},
            "crc32":"0000abcd","zarr":{{"path":"tmp2m.zarr","byteLength":70,"crc32":"00000001"}},
            "grid":{{"width":4,"firstLongitude":-10.5,"wrapLongitude":false}}}})",
                          length)),
        parse(R"({"variable":"prate","zarr":{"path":"prate.zarr","byteLength":7,
            "crc32":"00000002"}})"),
    };
    // The result is dereferenced without a check, so every test here depends on this build
    // succeeding.
    return *build_bin_manifest(kRunTime, bundles, 120, "GFS", "pgrb2.0p25", true);
}

TEST(SerializeJson, PrettyFormWithFinalLineBreak) {
    // Expected pretty form: two-space indent, `": "` after each key, an empty object kept as `{}`,
    // and exactly one trailing newline.
    EXPECT_EQ(serialize_json(parse(R"({"a":[1,{}],"b":"x"})")),
              "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": \"x\"\n}\n");
}

// The manifest and its pointer staged beside their names and published, as a
// build's last step does.
EncodeResult<void> publish_manifest(const fs::path& manifest_path, const json::Value& manifest,
                                    bool force, const std::optional<LatestPointerTarget>& latest,
                                    sys_seconds run_time, std::string_view dataset,
                                    std::string_view product) {
    // Build files are staged under a sibling `out` folder, so the manifest's own folder is not the
    // staging folder.
    const fs::path output = manifest_path.parent_path() / "out";
    fs::create_directories(output);
    KIV_ASSIGN_OR_RETURN(Staging staging, Staging::create(output));
    // On failure the macro returns early and `staging` is destroyed unpublished, which the
    // Publication tests show takes back everything it staged.
    KIV_TRY(stage_manifest(staging, manifest_path, manifest, force, latest, run_time, dataset,
                           product));
    return staging.publish();
}

class JsonFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test name plus the process id keeps concurrent test processes and different tests
        // apart. Removing the folder first clears anything left by an earlier killed run.
        root_ = fs::temp_directory_path() /
                fmt::format("kiv-manifest-{}-{}",
                            ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                            ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(JsonFiles, WritesANewFileAndLeavesAnEqualOneUntouched) {
    const auto path = root_ / "runs" / "manifest.json";
    const auto manifest = manifest_value();
    // The `runs` folder does not exist yet, so this first write must create it. The later check
    // shows that no `.tmp` file is left beside the result.
    const auto first = write_json(path, manifest, false);
    ASSERT_TRUE(first) << first.error().message();
    const std::string text = serialize_json(manifest);
    EXPECT_EQ(slurp(path), text);
    EXPECT_FALSE(first->unchanged);
    EXPECT_EQ(first->crc32, crc_of(text));
    EXPECT_FALSE(fs::exists(root_ / "runs" / "manifest.json.tmp"));

    // Backdating the file by 240 hours makes any rewrite visible as a changed timestamp, which the
    // unchanged path must not cause.
    const auto old_time = fs::file_time_type::clock::now() - 240h;
    fs::last_write_time(path, old_time);
    const auto second = write_json(path, manifest, false);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(second->unchanged);
    EXPECT_EQ(second->crc32, crc_of(text));
    EXPECT_EQ(slurp(path), text);
    EXPECT_EQ(fs::last_write_time(path), old_time);

    // The same value in other bytes (another key order, other spacing) is the same manifest;
    // its state describes the bytes that stay.
    const std::string reordered = R"({"bundles":[)" +
                                  json::to_compact_json(manifest["bundles"][0]) + "," +
                                  json::to_compact_json(manifest["bundles"][1]) +
                                  R"(], "forecastHours": 120, "runTime": "2025-03-01T06:00:00Z",
        "product": "pgrb2.0p25", "model": "GFS", "schemaVersion": 5})";
    // `reordered` has the same keys and values as the built manifest in another order and spacing.
    // `write_json` therefore keeps these bytes and reports their CRC, not the CRC of its own
    // serialization.
    spit(path, reordered);
    fs::last_write_time(path, old_time);
    const auto third = write_json(path, manifest, false);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_TRUE(third->unchanged);
    EXPECT_EQ(third->crc32, crc_of(reordered));
    EXPECT_EQ(slurp(path), reordered);
    EXPECT_EQ(fs::last_write_time(path), old_time);
}

TEST_F(JsonFiles, ADifferentManifestIsRefusedUnlessForced) {
    const auto path = root_ / "manifest.json";
    ASSERT_TRUE(write_json(path, manifest_value(900), false));
    const std::string before = slurp(path);

    // Only the first bundle's `byteLength` differs (900 against 901), yet the write is refused and
    // the file is kept byte for byte.
    const auto refused = write_json(path, manifest_value(901), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("existing manifest describes different data, pass --force to replace "
                          "it: \"{}\"",
                          path.string()));
    EXPECT_EQ(slurp(path), before);

    // With `force` the different manifest replaces the old one in serialized form.
    const auto forced = write_json(path, manifest_value(901), true);
    ASSERT_TRUE(forced) << forced.error().message();
    EXPECT_FALSE(forced->unchanged);
    EXPECT_EQ(slurp(path), serialize_json(manifest_value(901)));
}

TEST_F(JsonFiles, AnUnreadableOrInvalidExistingFileIsRefusedAndKept) {
    const std::string prefix = "existing manifest is invalid, pass --force to replace it: ";
    struct Case {
        std::string name;
        std::string content;  // written as the existing file unless `directory`
        bool directory = false;
    };
    // Existing files that cannot be taken as a manifest: cut-off JSON, an empty file, a byte that
    // is not valid UTF-8, a bare word, a NUL followed by trailing bytes, and a directory in the
    // file's place.
    const std::vector<Case> cases = {
        {"truncated.json", R"({"schemaVersion": 5, "bundles": [)"},
        {"empty.json", ""},
        {"latin1.json", "{\"model\": \"caf\xe9\"}"},
        {"text.json", "manifest"},
        {"nul.json", std::string(R"({"schemaVersion": 5})") + '\0' + "trailing"},
        {"dir.json", "", true},
    };
    for (const auto& c : cases) {
        const auto path = root_ / c.name;
        if (c.directory)
            fs::create_directories(path);
        else
            spit(path, c.content);
        const auto refused = write_json(path, manifest_value(), false);
        ASSERT_FALSE(refused) << c.name;
        const std::string& message = refused.error().message();
        // The message must quote the path, then give a reason in parentheses. The size check
        // demands some reason text beyond the prefix.
        EXPECT_TRUE(message.starts_with(prefix + fmt::format("\"{}\" (", path.string())) &&
                    message.ends_with(")") && message.size() > prefix.size() + 10)
            << message;
        // A directory has no content to compare, so only files are checked for being left
        // unchanged.
        if (!c.directory) {
            EXPECT_EQ(slurp(path), c.content) << c.name;
        }
    }
    // `force` replaces what could not be read as a manifest.
    ASSERT_TRUE(write_json(root_ / "text.json", manifest_value(), true));
    EXPECT_EQ(slurp(root_ / "text.json"), serialize_json(manifest_value()));
}

TEST_F(JsonFiles, PointerFollowsItsManifestWithTheChecksumOfTheBytesOnDisk) {
    const auto manifest_path = root_ / "runs" / "r1" / "manifest.json";
    const auto pointer_path = root_ / "latest.json";
    // The pointer goes to `root_/latest.json` and names run `r1`.
    const LatestPointerTarget target{pointer_path, "r1"};
    const auto manifest = manifest_value();
    ASSERT_TRUE(
        publish_manifest(manifest_path, manifest, false, target, kRunTime, "GFS", "pgrb2.0p25"));
    const auto pointer = parse(slurp(pointer_path));
    // Compact form of the pointer, in field order. `manifestPath` is relative to the pointer's
    // folder (`runs/r1/manifest.json`), and the CRC is eight lowercase hex digits.
    EXPECT_EQ(json::to_compact_json(pointer),
              fmt::format(R"({{"schemaVersion":1,"model":"GFS","product":"pgrb2.0p25",)"
                          R"("run":"r1","runTime":"2025-03-01T06:00:00Z",)"
                          R"("manifestPath":"runs/r1/manifest.json","manifestCrc32":"{:08x}"}})",
                          crc_of(slurp(manifest_path))));
    // The pointer file itself is written in the same pretty form as manifests.
    EXPECT_EQ(slurp(pointer_path), serialize_json(pointer));

    // A manifest left in place in other bytes: the pointer names those bytes.
    const std::string reordered = R"({"schemaVersion":5,"model":"GFS","product":"pgrb2.0p25",
        "forecastHours":120,"runTime":"2025-03-01T06:00:00Z","bundles":)" +
                                  json::to_compact_json(manifest["bundles"]) + "}";
    // The second publish, with run `r2`, keeps these equal-valued bytes and rewrites only the
    // pointer, whose CRC must describe `reordered`.
    spit(manifest_path, reordered);
    ASSERT_TRUE(publish_manifest(manifest_path, manifest, false,
                                 LatestPointerTarget{pointer_path, "r2"}, kRunTime, "GFS",
                                 "pgrb2.0p25"));
    EXPECT_EQ(slurp(manifest_path), reordered);
    const auto again = parse(slurp(pointer_path));
    EXPECT_EQ(again["run"], "r2");
    EXPECT_EQ(again["manifestCrc32"], fmt::format("{:08x}", crc_of(reordered)));
    // Guards the test itself: if both CRCs matched, the previous check could not tell which bytes
    // the pointer describes.
    EXPECT_NE(crc_of(reordered), crc_of(serialize_json(manifest)));
}

TEST_F(JsonFiles, ARefusedManifestWritesNoPointer) {
    const auto manifest_path = root_ / "manifest.json";
    const auto pointer_path = root_ / "latest.json";
    ASSERT_TRUE(write_json(manifest_path, manifest_value(900), false));
    // The 901 manifest is refused without `force`, and the pointer is never written, not even
    // partly.
    const auto refused =
        publish_manifest(manifest_path, manifest_value(901), false,
                         LatestPointerTarget{pointer_path, "r2"}, kRunTime, "GFS", "pgrb2.0p25");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(fs::exists(pointer_path));

    // A pointer may not take its manifest's place.
    const fs::path same = root_ / "." / "manifest.json";
    // `root_/./manifest.json` names the manifest file through another spelling, and the check
    // still treats it as the same place.
    const auto same_place = check_publication_paths(root_ / "out", {}, &manifest_path, &same);
    ASSERT_FALSE(same_place);
    EXPECT_EQ(slurp(manifest_path), serialize_json(manifest_value(900)));

    // Without a target only the manifest is written.
    ASSERT_TRUE(publish_manifest(manifest_path, manifest_value(901), true, std::nullopt, kRunTime,
                                 "GFS", "pgrb2.0p25"));
    EXPECT_EQ(slurp(manifest_path), serialize_json(manifest_value(901)));
    EXPECT_FALSE(fs::exists(pointer_path));
}

TEST_F(JsonFiles, APointerOutsideTheManifestTreeNamesTheWholePath) {
    const auto manifest_path = root_ / "runs" / "manifest.json";
    const auto pointer_path = root_ / "public" / "latest.json";
    ASSERT_TRUE(publish_manifest(manifest_path, manifest_value(), false,
                                 LatestPointerTarget{pointer_path, "r1"}, kRunTime, "GFS",
                                 "pgrb2.0p25"));
    // With the pointer in `root_/public` and the manifest in `root_/runs`, `manifestPath` holds
    // the manifest path exactly as given.
    EXPECT_EQ(parse(slurp(pointer_path))["manifestPath"], manifest_path.string());
}

}  // namespace
}  // namespace kiv
