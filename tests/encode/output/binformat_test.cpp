/*
 * Tests the container writer end to end. Each test builds a Planes bundle in memory and wraps it
 * in a Writer, which turns the bundle into a description and metadata and calls write_container
 * with a CompressionPool. The bytes are then checked in two ways: decode::Bundle reads them back,
 * and raw_chunks walks the index by hand to reach the stored chunks. The encoder reaches the
 * planes only through the closure from Planes::source, which refers to the Writer's own bundle.
 * Other tests cover predictor choice, identical output across pool sizes and concurrent writers,
 * the verbose log, and the errors and files left behind by bad inputs.
 */
#include "encode/output/binformat.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "decode/bundle.hpp"
#include "support/bundle_fixture.hpp"
#include "support/description.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using format::GroupEntry;
using format::Predictor;

// A bundle held by the test: planes keyed by (variable id, frame offset).
struct Planes {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::string> ids;
    std::vector<std::uint16_t> offsets;
    // Each plane is stored under its (variable id, frame offset) key, which is the pair source
    // looks up.
    std::map<std::pair<std::string, std::uint16_t>, std::vector<std::uint8_t>> planes;

    // The closure captures this, and each span it returns points into a vector in the map, so the
    // Planes must stay alive and unchanged while the writer reads. A key that is absent gives a
    // conversion_error naming the id and offset; for example, erasing {"prate", 6} produces
    // "missing prate plane at offset 6", which the failure test expects.
    PlaneLookup source() const {
        return [this](std::uint16_t offset,
                      std::string_view id) -> EncodeResult<std::span<const std::uint8_t>> {
            // The map key holds a std::string, so the string_view is copied into one before the
            // lookup.
            const auto found = planes.find({std::string(id), offset});
            if (found == planes.end())
                return conversion_error("missing {} plane at offset {}", id, offset);
            return std::span<const std::uint8_t>(found->second);
        };
    }
};

// Builds one smooth_plane for every variable and frame. The frame and variable indexes are passed
// in, so each plane differs from the others, and the offsets come from uniform_axis with a step
// argument of 3.
Planes smooth_bundle(std::uint32_t width, std::uint32_t height, std::vector<std::string> ids,
                     std::size_t frames) {
    // The planes map starts empty. The offsets must be set here first, because the loop below
    // indexes bundle.offsets[f].
    Planes bundle{width, height, std::move(ids), testing::uniform_axis(frames, 3), {}};
    for (std::size_t v = 0; v < bundle.ids.size(); ++v)
        for (std::size_t f = 0; f < frames; ++f)
            bundle.planes[{bundle.ids[v], bundle.offsets[f]}] =
                testing::smooth_plane(width, height, f, v);
    return bundle;
}

// Holds everything one write needs. The failure tests change its public fields after construction
// to spoil a single input.
struct Writer {
    Planes bundle;
    json::Value metadata;
    std::vector<GroupEntry> groups;
    std::uint32_t tile_width;
    std::uint32_t tile_height;

    // The metadata initialiser reads bundle after it has been moved in. This works only because
    // bundle is declared before metadata, so reordering the fields would break it.
    Writer(Planes planes, std::vector<GroupEntry> groups_, std::uint32_t tw, std::uint32_t th)
        : bundle(std::move(planes)),
          metadata(testing::metadata_document(
              {bundle.width, bundle.height, bundle.offsets, bundle.ids})),
          groups(std::move(groups_)),
          tile_width(tw),
          tile_height(th) {}

    // The description is rebuilt from the current metadata on every call, so a test that edits
    // metadata after construction changes what gets written. The compression level defaults to 3.
    EncodeResult<json::Value> write(const fs::path& path, CompressionPool& pool,
                                    bool verbose = false, int level = 3) const {
        const auto description =
            testing::assembled(bundle.width, bundle.height, bundle.offsets, bundle.ids, metadata);
        // The options are given in order to write_container. The plane source reads this Writer's
        // bundle, so it sees any changes made to it before the call.
        return write_container({"bundle", path, description, groups, tile_width, tile_height,
                                bundle.source(), level, pool, verbose});
    }
};

// The uncompressed chunks of a written file, read straight from its index.
struct RawChunks {
    // Each pair is the byte at index offset 32 + 4v and the predictor byte right after it.
    std::vector<std::pair<std::uint8_t, Predictor>> variables;
    std::vector<std::vector<std::uint8_t>> chunks;
    std::vector<std::uint32_t> crcs;
};

// Uses the u64 at file byte 40 as the index position and the u64 at byte 56 as the start of the
// chunk data. From the index it reads the group count (u16 at 12), the variable count (byte 14)
// and the chunk count (u32 at 16). Chunks are read back to back from the data start, and each one
// is decompressed.
RawChunks raw_chunks(const std::vector<std::uint8_t>& file) {
    RawChunks out;
    const std::uint8_t* index = file.data() + format::load_u64(file.data() + 40);
    std::uint64_t data = format::load_u64(file.data() + 56);
    const std::size_t groups = format::load_u16(index + 12), variables = index[14];
    const std::size_t chunks = format::load_u32(index + 16);
    for (std::size_t v = 0; v < variables; ++v)
        out.variables.emplace_back(index[32 + 4 * v], static_cast<Predictor>(index[33 + 4 * v]));
    // The chunk table follows 4-byte entries for every variable and every group. For example, with
    // 2 variables and 3 groups it starts at index byte 32 + 20 = 52, and each record holds an
    // 8-byte (length, crc) pair.
    const std::uint8_t* table = index + 32 + 4 * (variables + groups);
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::uint32_t length = format::load_u32(table + 8 * c);
        out.crcs.push_back(format::load_u32(table + 8 * c + 4));
        // This expects each chunk to be a single zstd frame that records its decompressed size in
        // the frame header.
        const auto size = ZSTD_getFrameContentSize(file.data() + data, length);
        std::vector<std::uint8_t> chunk(size);
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only be used in
        // functions that return void.
        EXPECT_EQ(ZSTD_decompress(chunk.data(), chunk.size(), file.data() + data, length), size);
        out.chunks.push_back(std::move(chunk));
        data += length;
    }
    return out;
}

// The choice is not made by prefix alone. "prate" is raw while "prate_ave" uses previous,
// "refl1000" is raw while "refl" and "refl10a" use previous, and "cat300" is raw while "cat350"
// uses previous.
TEST(ContainerPredictor, RawForFieldsWhoseFramesDoNotResembleEachOther) {
    for (const char* id :
         {"cref", "prate", "ptype", "refl1000", "refl4000", "cat200", "cat250", "cat300"})
        EXPECT_EQ(container_predictor(id), Predictor::raw) << id;
    for (const char* id : {"tmp2m", "refl", "reflx", "refl10a", "cat350", "apcp", "prate_ave"})
        EXPECT_EQ(container_predictor(id), Predictor::previous) << id;
}

// A 37x21 grid with 16x8 tiles gives ceil(37/16) = 3 tile columns (16, 16 and 5 wide) and
// ceil(21/8) = 3 tile rows (8, 8 and 5 tall). With 3 groups and 2 variables that makes the 54
// chunks checked below.
TEST(WriteContainer, RoundTripsEveryPlaneThroughTheReader) {
    testing::ScratchDirectory dir("container-roundtrip");
    // Narrow right and bottom tiles, and a group of a single frame between two longer ones.
    const Writer writer(smooth_bundle(37, 21, {"tmp2m", "prate"}, 10), {{0, 6}, {6, 1}, {7, 3}}, 16,
                        8);
    auto pool = compression_pool(2);
    // The "sub" directory does not exist yet, so the writer must create it.
    const auto path = dir / "sub" / "bundle.kiv";
    auto result = writer.write(path, *pool);
    ASSERT_TRUE(result) << result.error().message();

    const auto file = testing::read_bytes(path);
    auto reader = decode::Bundle::open(file);
    ASSERT_TRUE(reader) << reader.error();
    // The reader numbers variables from 1, so the first id is variable 1.
    for (std::uint8_t v = 0; v < 2; ++v)
        for (const auto offset : writer.bundle.offsets) {
            auto plane = reader->decode_frame(offset, static_cast<std::uint8_t>(v + 1));
            ASSERT_TRUE(plane) << plane.error();
            const auto& expected = writer.bundle.planes.at({writer.bundle.ids[v], offset});
            ASSERT_TRUE(std::ranges::equal(*plane, expected))
                << "variable " << int(v) << " offset " << offset;
        }

    const auto chunks = raw_chunks(file);
    // Variables are numbered in the order the ids are given. tmp2m gets previous and prate gets
    // raw, matching container_predictor.
    EXPECT_EQ(chunks.variables, (std::vector<std::pair<std::uint8_t, Predictor>>{
                                    {1, Predictor::previous}, {2, Predictor::raw}}));
    EXPECT_EQ(chunks.chunks.size(), 3u * 3u * 3u * 2u);

    // The returned report names the variable and output path and gives the file's length and its
    // crc32 as 8 lowercase hex digits.
    EXPECT_EQ(json::to_compact_json(*result),
              json::to_compact_json(
                  json::Value::object({{"variable", "bundle"},
                                       {"output", path.string()},
                                       {"byteLength", file.size()},
                                       {"crc32", fmt::format("{:08x}", format::crc32(file))}})));
    EXPECT_EQ(file.size() % 8, 0u);
    // The write goes through a ".tmp" file next to the final name, and that file must be gone
    // after a successful write.
    EXPECT_FALSE(fs::exists(dir / "sub" / "bundle.kiv.tmp"));
}

TEST(WriteContainer, ChunksFollowTileOrderWithResidualsAgainstTheFrameBefore) {
    testing::ScratchDirectory dir("container-chunks");
    // One variable, one group of three identical frames, a 2 x 2 tiling of a 3 x 3 grid.
    Planes bundle{3, 3, {"tmp2m"}, {0, 1, 2}, {}};
    const std::vector<std::uint8_t> plane = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    // Every frame is the same plane, so each residual against the frame before it is zero.
    for (std::uint16_t offset : bundle.offsets) bundle.planes[{"tmp2m", offset}] = plane;
    const Writer writer(bundle, {{0, 3}}, 2, 2);
    auto pool = compression_pool(1);
    ASSERT_TRUE(writer.write(dir / "a.kiv", *pool));

    const auto chunks = raw_chunks(testing::read_bytes(dir / "a.kiv"));
    // Tiles (0,0), (1,0), (0,1), (1,1): 4, 2, 2 and 1 codes per frame.
    const std::vector<std::vector<std::uint8_t>> tiles = {
        {10, 11, 13, 14}, {12, 15}, {16, 17}, {18}};
    // One variable, one group and four tiles make exactly four chunks.
    ASSERT_EQ(chunks.chunks.size(), 4u);
    for (std::size_t t = 0; t < 4; ++t) {
        const auto& tile = tiles[t];
        std::vector<std::uint8_t> stored = tile, raw;
        // The chunk holds the first frame's codes followed by each later frame's, frame after
        // frame. For example, tile 1 is stored as {12, 15, 0, 0, 0, 0}.
        stored.resize(3 * tile.size(), 0);  // later frames are zero residuals
        for (int k = 0; k < 3; ++k) raw.insert(raw.end(), tile.begin(), tile.end());
        EXPECT_EQ(chunks.chunks[t], stored) << t;
        // The crc is computed over the rebuilt codes (three copies of the tile), not over the
        // stored residuals.
        EXPECT_EQ(chunks.crcs[t], format::crc32(raw)) << t;
    }
}

// Writes the same bundle at zstd level 9 with 1 and then 4 workers. The bundle includes a
// raw-predicted ptype and edge tiles in both directions, and the two files must be identical byte
// for byte.
TEST(WriteContainer, BytesDoNotDependOnThePoolSize) {
    testing::ScratchDirectory dir("container-pools");
    const Writer writer(smooth_bundle(61, 33, {"tmp2m", "ptype", "ugrd850"}, 13),
                        {{0, 6}, {6, 6}, {12, 1}}, 16, 16);
    std::vector<std::vector<std::uint8_t>> files;
    for (std::size_t workers : {1, 4}) {
        auto pool = compression_pool(workers);
        const auto path = dir / fmt::format("w{}.kiv", workers);
        ASSERT_TRUE(writer.write(path, *pool, false, 9));
        files.push_back(testing::read_bytes(path));
    }
    EXPECT_EQ(files[0], files[1]);
}

TEST(WriteContainer, ConcurrentWritersShareOnePool) {
    testing::ScratchDirectory dir("container-shared-pool");
    const Writer writer(smooth_bundle(45, 20, {"tmp2m", "prate"}, 8), {{0, 6}, {6, 2}}, 16, 8);
    auto pool = compression_pool(2);
    ASSERT_TRUE(writer.write(dir / "serial.kiv", *pool));
    // Each thread writes only its own element. std::array<bool> elements are separate objects,
    // unlike the packed bits of vector<bool>, so the threads do not share storage.
    std::array<bool, 4> written{};
    std::vector<std::thread> jobs;
    for (std::size_t j = 0; j < written.size(); ++j)
        jobs.emplace_back([&, j] {
            // j is captured by value so each thread keeps its own index while the rest is taken by
            // reference.
            written[j] = writer.write(dir / fmt::format("job{}.kiv", j), *pool).has_value();
        });
    for (auto& job : jobs) job.join();
    const auto serial = testing::read_bytes(dir / "serial.kiv");
    for (std::size_t j = 0; j < written.size(); ++j) {
        EXPECT_TRUE(written[j]) << j;
        // Every concurrent job must produce exactly the serial file, so sharing the pool must not
        // change the chunk order or contents.
        EXPECT_EQ(testing::read_bytes(dir / fmt::format("job{}.kiv", j)), serial) << j;
    }
}

TEST(WriteContainer, VerboseWritesThreeInfoLines) {
    testing::ScratchDirectory dir("container-verbose");
    // An 8x4 grid with 4x4 tiles gives 2 tiles, and with one group and one variable that is the "2
    // bundle chunks" in the log.
    const Writer writer(smooth_bundle(8, 4, {"tmp2m"}, 2), {{0, 2}}, 4, 4);
    auto pool = compression_pool(1);
    const auto path = dir / "v.kiv";
    ::testing::internal::CaptureStderr();
    auto result = writer.write(path, *pool, true, 5);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result);
    // The size is reported in decimal megabytes (bytes / 1e6) with two decimals.
    EXPECT_EQ(log, fmt::format("INFO compressing 2 bundle chunks at zstd level 5\n"
                               "INFO wrote {} ({:.2f} MB)\n"
                               "INFO verified 2 bundle chunks by full read-back decode\n",
                               path.string(), static_cast<double>(fs::file_size(path)) / 1e6));
}

// Every case starts from a 10x6 grid with four frames, groups {0,3} and {3,1}, and 4x4 tiles, then
// spoils one input. The writer must return the exact message and leave neither the final file nor
// the temporary one behind.
TEST(WriteContainer, FailuresLeaveNoFileUnderTheFinalName) {
    testing::ScratchDirectory dir("container-errors");
    const auto bundle = smooth_bundle(10, 6, {"tmp2m", "prate"}, 4);
    // A regular file called "blocker" makes "blocker/out.kiv" fail to be created with "Not a
    // directory".
    std::ofstream(dir / "blocker") << "x";
    struct Case {
        std::string name;
        std::function<void(Writer&)> spoil;
        std::string message;
        std::string file = "out.kiv";
    };
    const std::vector<Case> cases = {
        {"tile zero", [](Writer& w) { w.tile_width = 0; },
         "tile size must be between 1 and the grid dimensions"},
        {"tile too tall", [](Writer& w) { w.tile_height = 7; },
         "tile size must be between 1 and the grid dimensions"},
        {"gap", [](Writer& w) { w.groups = {{0, 2}, {3, 1}}; },
         "temporal groups must partition the axis in order"},
        {"empty group", [](Writer& w) { w.groups = {{0, 4}, {4, 0}}; },
         "temporal groups must partition the axis in order"},
        {"short", [](Writer& w) { w.groups = {{0, 3}}; },
         "temporal groups must cover the whole axis"},
        {"long", [](Writer& w) { w.groups = {{0, 5}}; },
         "temporal groups must cover the whole axis"},
        {"too many variables",
         [](Writer& w) {
             // Adds 255 complete variables to the two already there, 257 in all, each with 60-byte
             // planes to match the 10x6 grid. The failure then comes from the variable table check
             // rather than from a missing plane.
             for (int i = 0; i < 255; ++i) {
                 w.bundle.ids.push_back(fmt::format("v{}", i));
                 for (const auto offset : w.bundle.offsets)
                     w.bundle.planes[{w.bundle.ids.back(), offset}] =
                         std::vector<std::uint8_t>(60, 7);
             }
         },
         "variable table must be sorted and unique by variableId"},
        {"missing", [](Writer& w) { w.bundle.planes.erase({"prate", 6}); },
         "missing prate plane at offset 6"},
        // Planes are gathered before the table and the groups are checked.
        {"missing before table",
         [](Writer& w) {
             // The new ids have no planes, so gathering fails on v0 at the first offset before the
             // oversized table is checked.
             for (int i = 0; i < 255; ++i) w.bundle.ids.push_back(fmt::format("v{}", i));
         },
         "missing v0 plane at offset 0"},
        {"missing before groups",
         [](Writer& w) {
             // The groups overlap and a plane is missing, and the missing plane is reported first.
             w.groups = {{0, 3}, {2, 2}};
             w.bundle.planes.erase({"prate", 6});
         },
         "missing prate plane at offset 6"},
        {"group past the axis", [](Writer& w) { w.groups = {{0, 3}, {3, 2}}; },
         "temporal groups must cover the whole axis"},
        {"short plane", [](Writer& w) { w.bundle.planes[{"tmp2m", 9}].pop_back(); },
         "plane does not match the grid"},
        {"unwritable", [](Writer&) {},
         fmt::format("cannot create \"{}\": Not a directory", (dir / "blocker").string()),
         "blocker/out.kiv"},
    };
    auto pool = compression_pool(2);
    for (const auto& c : cases) {
        // A fresh Writer is built from a copy of the unchanged bundle for each case, so no
        // spoiling carries over to the next.
        Writer writer(bundle, {{0, 3}, {3, 1}}, 4, 4);
        c.spoil(writer);
        const auto path = dir / c.file;
        auto result = writer.write(path, *pool);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        EXPECT_FALSE(fs::exists(path)) << c.name;
        // The temporary name is always checked under dir, even for the "blocker" case.
        EXPECT_FALSE(fs::exists(dir / "out.kiv.tmp")) << c.name;
    }
}

TEST(WriteContainer, RefusesATileWiderThanTheIndexHolds) {
    testing::ScratchDirectory dir("container-wide");
    // The tile is as wide as the 70000-column grid, so it passes the range check against the grid
    // and fails only the index limit.
    const Writer writer(smooth_bundle(70000, 1, {"tmp2m"}, 1), {{0, 1}}, 70000, 1);
    auto pool = compression_pool(1);
    auto result = writer.write(dir / "w.kiv", *pool);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "tile size 70000x1 does not fit the container index");
    EXPECT_FALSE(fs::exists(dir / "w.kiv"));
}

TEST(WriteContainer, ReadBackRefusesAFileItsMetadataContradicts) {
    testing::ScratchDirectory dir("container-readback");
    auto pool = compression_pool(1);
    struct Case {
        std::function<void(json::Value&)> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Three frames in the document, two in the index.
        {[](json::Value& m) { m["time"]["frameCount"] = 3; }, "read-back parse failed: "},
        // The planes are cut on a 10-column grid.
        {[](json::Value& m) { m["grid"]["width"] = 11; },
         "read-back decode failed for variable 1 at offset 0: "},
    };
    for (const auto& c : cases) {
        Writer writer(smooth_bundle(10, 6, {"tmp2m"}, 2), {{0, 2}}, 4, 4);
        // The metadata is spoiled after the Writer is built, so only the document that write
        // assembles contradicts the planes.
        c.spoil(writer.metadata);
        const auto path = dir / "r.kiv";
        // Removes any file left by the previous case, so the exists check below reflects this
        // case's write.
        fs::remove(path);
        auto result = writer.write(path, *pool);
        ASSERT_FALSE(result) << c.message;
        EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
        // The file was already published, complete, when the read-back refused it.
        EXPECT_TRUE(fs::exists(path));
    }
}

}  // namespace
}  // namespace kiv
