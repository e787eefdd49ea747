/*
 * Tests for write_store, which turns a bundle's byte codes and its metadata document into a
 * sharded, zstd-compressed store on disk, and for compress_chunk and write_file, which it is built
 * on. Each test builds a synthetic two-variable bundle, writes it through a compression pool, and
 * reads the result back the way a client would: the array metadata, the one shard per variable,
 * its index at the end and each decompressed and, where flagged, delta-decoded chunk. The tests
 * also check that a store path is replaced as a whole, that abandoned scratch directories are
 * cleared, and that foreign directories, bad paths and bad inputs are refused before anything on
 * disk changes.
 */
#include "encode/output/zarrstore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "support/json_text.hpp"
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "encode/catalog/sources.hpp"
#include "encode/model/grid.hpp"
#include "format/file_descriptor.hpp"
#include "format/format.hpp"
#include "format/json_parse.hpp"
#include "support/bundle_fixture.hpp"
#include "support/regular_grid.hpp"
#include "support/zarr_store.hpp"
#include "zarr/array.hpp"
#include "zarr/delta.hpp"
#include "zarr/group.hpp"
#include "zarr/shard.hpp"

namespace kiv {
namespace {

// Resolved once at static initialisation; value() throws if the named set cannot be resolved, so
// every test in this binary depends on it, though only the test comparing the typed and textual
// entries uses it.
const CodebookSet kQuality = CodebookSet::resolve("quality").value();

namespace fs = std::filesystem;
using testing::DocumentSpec;

// A bundle's codes held by the test, with the store codes borrowing them.
struct Bundle {
    DocumentSpec spec;
    // Each inner vector is one frame's plane of width * height codes in row-major order.
    std::vector<std::vector<std::vector<std::uint8_t>>> planes;  // [variable][frame]
    // One flag per variable, in spec.ids order; true marks a variable whose predictor is the
    // previous frame, which is the only kind write_store may store with kiv.delta.
    std::vector<bool> previous;

    // The result refers to this Bundle's planes, so it must not outlive the Bundle; the tile is
    // passed through to StoreCodes unchanged, so a test can try different tilings of the same
    // codes.
    StoreCodes codes(CellSize tile) const {
        // The variables are filled in below, in spec.ids order, because write_store refuses codes
        // that do not name the metadata's variables in the same order.
        StoreCodes codes{{}, testing::metadata_document(spec), tile};
        for (std::size_t v = 0; v < spec.ids.size(); ++v) {
            StoreVariable variable{spec.ids[v], {}, previous[v]};
            for (const auto& plane : planes[v]) variable.planes.emplace_back(plane);
            codes.variables.push_back(std::move(variable));
        }
        return codes;
    }
};

// Always two variables, tmp2m then prate, each with one smooth plane per frame, so that only tmp2m
// can become a delta array.
Bundle make_bundle(std::uint32_t width, std::uint32_t height, std::size_t frames) {
    Bundle bundle;
    bundle.spec = {width, height, testing::uniform_axis(frames, 3), {"tmp2m", "prate"}};
    // tmp2m uses the previous-frame predictor and prate does not; the tiled test relies on this to
    // see delta applied to one array and not the other.
    bundle.previous = {true, false};
    bundle.planes.resize(2);
    for (std::size_t v = 0; v < 2; ++v)
        for (std::size_t f = 0; f < frames; ++f)
            bundle.planes[v].push_back(testing::smooth_plane(width, height, f, v));
    return bundle;
}

// Copies the bytes one for one, with no check of encoding, for handing file contents to the JSON
// parsers.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Reads every code of a variable array back from the store as a client would,
// including the padding beyond the grid and after the last frame.
struct ReadArray {
    zarr::ZarrArray array;
    // [time chunk * chunks per time chunk + chunk][element], decoded
    std::vector<std::vector<std::uint8_t>> chunks;
};

// Expects the whole array in the single shard at c/0/0/0, with the index in its last
// shard_index_size bytes. Each entry must be present, and the entries must lie back to back from
// offset 0 in index order, so the chunks plus the index account for every byte of the file.
ReadArray read_array(const fs::path& store, const std::string& name) {
    ReadArray out;
    auto array =
        zarr::parse_array_metadata(text_of(testing::read_bytes(store / name / "zarr.json")));
    EXPECT_TRUE(array) << array.error();
    out.array = *array;
    const auto shard = testing::read_bytes(store / name / "c" / "0" / "0" / "0");
    const std::size_t index_size = zarr::shard_index_size(array->chunks_per_shard);
    EXPECT_GE(shard.size(), index_size);
    auto entries =
        zarr::parse_shard_index(std::span(shard).last(index_size), array->chunks_per_shard);
    EXPECT_TRUE(entries) << entries.error();
    std::uint64_t expected_offset = 0;
    // Every chunk decompresses to a full time_chunk x chunk_height x chunk_width block, edge
    // chunks included, because padding is stored rather than trimmed.
    const std::size_t chunk_length =
        std::size_t{array->time_chunk} * array->chunk_height * array->chunk_width;
    for (const auto& entry : *entries) {
        EXPECT_TRUE(entry.has_value());
        EXPECT_EQ(entry->offset, expected_offset);  // back to back, in order
        expected_offset += entry->length;
        std::vector<std::uint8_t> chunk(chunk_length);
        // ZSTD_decompress returns the decoded size or an error code; the check below catches both
        // a short chunk and an error, since an error code never equals the chunk length.
        const auto size = ZSTD_decompress(chunk.data(), chunk.size(), shard.data() + entry->offset,
                                          entry->length);
        EXPECT_EQ(size, chunk_length);
        // Delta works frame by frame within a chunk, so the plane size handed to delta_decode is
        // one frame of the chunk, chunk_height * chunk_width, not one frame of the grid.
        if (array->delta)
            zarr::delta_decode(chunk, std::size_t{array->chunk_height} * array->chunk_width);
        out.chunks.push_back(std::move(chunk));
    }
    // The index must follow the last chunk directly, with no gap and no trailing bytes.
    EXPECT_EQ(expected_offset + index_size, shard.size());
    return out;
}

// Every chunk element equals the code it stands for, or the fill byte outside the array.
void expect_codes(const ReadArray& read, const std::vector<std::vector<std::uint8_t>>& planes,
                  std::uint8_t fill) {
    const auto& a = read.array;
    for (std::size_t n = 0; n < read.chunks.size(); ++n) {
        // Chunks are ordered by time chunk, then chunk row, then chunk column. With 9 chunks per
        // time chunk in 3 columns, n = 13 gives k = 1, r = 4 / 3 = 1, c = 13 % 3 = 1.
        const std::size_t k = n / a.chunks_per_time_chunk;
        const std::size_t r = n % a.chunks_per_time_chunk / a.chunk_columns;
        const std::size_t c = n % a.chunk_columns;
        for (std::size_t j = 0; j < a.time_chunk; ++j)
            for (std::size_t y = 0; y < a.chunk_height; ++y)
                for (std::size_t x = 0; x < a.chunk_width; ++x) {
                    const std::size_t t = k * a.time_chunk + j, row = r * a.chunk_height + y,
                                      column = c * a.chunk_width + x;
                    // An element takes its grid code only when its frame, row and column all lie
                    // inside the array; anything past the last frame or beyond the right or bottom
                    // edge must be the fill byte.
                    const std::uint8_t expected = t < a.frames && row < a.height && column < a.width
                                                      ? planes[t][row * a.width + column]
                                                      : fill;
                    // Within a chunk, elements are frame-major, then row, then column; ASSERT
                    // stops at the first mismatch rather than reporting thousands of them.
                    ASSERT_EQ(read.chunks[n][(j * a.chunk_height + y) * a.chunk_width + x],
                              expected)
                        << "chunk " << n << " frame " << t << " row " << row << " column "
                        << column;
                }
    }
}

TEST(WriteStore, TiledStoreHoldsEveryCodeWithPaddedEdgesAndLastTimeChunk) {
    testing::ScratchDirectory dir("store-tiled");
    const auto bundle = make_bundle(37, 21, 7);  // 16 x 8 tiles: narrow right and bottom edges
    auto pool = compression_pool(2);
    // Each pass writes the same codes once without and once with delta, so a difference between
    // the two stores can come only from that flag.
    for (const bool delta : {false, true}) {
        const auto store = dir / (delta ? "delta.zarr" : "plain.zarr");
        auto report = write_store(bundle.codes({16, 8}), store, delta, std::nullopt, *pool);
        ASSERT_TRUE(report) << report.error().message();
        for (std::size_t v = 0; v < 2; ++v) {
            const auto read = read_array(store, bundle.spec.ids[v]);
            // Seven frames fit in two time chunks of six, so the second holds frame 6 followed by
            // five frames of fill.
            EXPECT_EQ(read.array.time_chunk, 6u);
            EXPECT_EQ(read.array.chunk_width, 16u);
            EXPECT_EQ(read.array.chunk_height, 8u);
            EXPECT_EQ(read.array.delta, delta && bundle.previous[v]);
            // The predictor attribute names the bundle's predictor whether or not the store uses
            // kiv.delta.
            const auto document = kiv::testing::json_value(
                text_of(testing::read_bytes(store / bundle.spec.ids[v] / "zarr.json")));
            EXPECT_EQ(document["attributes"]["kiv"]["predictor"],
                      bundle.previous[v] ? "previous" : "raw");
            // 37 columns in tiles of 16 give 3 chunk columns (the last holding 5 columns), 21 rows
            // in tiles of 8 give 3 chunk rows (the last holding 5 rows), and 2 time chunks give 2
            // x 3 x 3 = 18 chunks.
            EXPECT_EQ(read.chunks.size(), 2u * 3u * 3u);
            expect_codes(read, bundle.planes[v], 255);
        }
        // Two variables of 18 chunks each; the coordinate arrays are not counted.
        EXPECT_EQ(report->chunk_count, 2u * 18u);
        EXPECT_EQ(report->delta, delta);
    }
}

TEST(WriteStore, SeriesStoreUsesTheBlockUnclampedOverTheWholeAxis) {
    testing::ScratchDirectory dir("store-series");
    const auto bundle = make_bundle(5, 3, 4);
    auto pool = compression_pool(2);
    const auto store = dir / "s.zarr";
    // The series block of 8 x 8 cells is larger than the 5 x 3 grid and is used as it stands
    // rather than shrunk to the grid, and the time chunk spans the whole four-frame axis, so the
    // store has one chunk per variable.
    auto report = write_store(bundle.codes({4, 2}), store, true, CellSize{8, 8}, *pool);
    ASSERT_TRUE(report) << report.error().message();
    const auto read = read_array(store, "tmp2m");
    // The series layout sets the time chunk to the frame count, 4, instead of the tiled layout's
    // 6.
    EXPECT_EQ(read.array.time_chunk, 4u);
    EXPECT_EQ(read.array.chunk_width, 8u);
    EXPECT_EQ(read.array.chunk_height, 8u);
    EXPECT_TRUE(read.array.delta);
    expect_codes(read, bundle.planes[0], 255);
    EXPECT_EQ(report->chunk_count, 2u);
}

TEST(WriteStore, OneFrameGivesSixFrameChunksOfFill) {
    testing::ScratchDirectory dir("store-one-frame");
    auto bundle = make_bundle(9, 4, 1);
    // A nodata code other than 255 shows that padding takes its fill from the metadata rather than
    // from a fixed value.
    bundle.spec.nodata = 7;
    auto pool = compression_pool(1);
    ASSERT_TRUE(write_store(bundle.codes({9, 4}), dir / "a.zarr", true, std::nullopt, *pool));
    const auto read = read_array(dir / "a.zarr", "tmp2m");
    ASSERT_EQ(read.chunks.size(), 1u);
    // A 9 x 4 tile covers the grid exactly, so there is no spatial padding: 6 frames x 4 rows x 9
    // columns = 216 elements, of which frames 1 to 5 are all fill.
    EXPECT_EQ(read.chunks[0].size(), 6u * 4u * 9u);
    expect_codes(read, bundle.planes[0], 7);
}

TEST(WriteStore, BytesDoNotDependOnThePoolSize) {
    testing::ScratchDirectory dir("store-pools");
    const auto bundle = make_bundle(50, 30, 13);
    for (const bool series : {false, true}) {
        std::vector<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>> trees;
        for (const std::size_t workers : {1, 4}) {
            auto pool = compression_pool(workers);
            const auto store = dir / fmt::format("w{}.zarr", workers);
            // The series flag drives both the delta argument and the block, so the second pass
            // checks a delta series store.
            const auto block = series ? std::optional(CellSize{8, 8}) : std::nullopt;
            auto report = write_store(bundle.codes({16, 16}), store, series, block, *pool);
            ASSERT_TRUE(report) << report.error().message();
            trees.push_back(testing::read_tree(store));
        }
        // One worker and four workers must give byte-identical trees, so neither compression order
        // nor scheduling may affect what is written.
        EXPECT_EQ(trees[0], trees[1]);
    }
}

TEST(WriteStore, ConcurrentWritersShareOnePool) {
    // Bundle jobs run on their own threads and feed one compression pool.
    testing::ScratchDirectory dir("store-shared-pool");
    const auto bundle = make_bundle(40, 24, 9);
    auto pool = compression_pool(2);
    // A serial write through the same pool, before any job starts, is the reference every
    // concurrent write must match.
    ASSERT_TRUE(write_store(bundle.codes({8, 8}), dir / "serial.zarr", true, std::nullopt, *pool));
    std::vector<std::thread> jobs;
    std::array<bool, 4> written{};  // one element per job: no shared bits
    for (std::size_t j = 0; j < written.size(); ++j) {
        jobs.emplace_back([&, j] {
            // Each job writes its own store path, so the jobs share only the pool and the
            // read-only bundle.
            written[j] = write_store(bundle.codes({8, 8}), dir / fmt::format("job{}.zarr", j), true,
                                     std::nullopt, *pool)
                             .has_value();
        });
    }
    for (auto& job : jobs) job.join();
    const auto serial = testing::read_tree(dir / "serial.zarr");
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_TRUE(written[j]) << j;
        // A concurrent write must match the serial one byte for byte, not merely succeed.
        EXPECT_EQ(testing::read_tree(dir / fmt::format("job{}.zarr", j)), serial) << j;
    }
}

TEST(WriteStore, ReportAccountsForEveryFileWritten) {
    testing::ScratchDirectory dir("store-report");
    const auto bundle = make_bundle(20, 10, 8);
    auto pool = compression_pool(2);
    const auto store = dir / "r.zarr";
    auto report = write_store(bundle.codes({8, 8}), store, false, std::nullopt, *pool);
    ASSERT_TRUE(report) << report.error().message();

    const auto tree = testing::read_tree(store);
    std::vector<std::string> names;
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : tree) {
        names.push_back(name);
        total += bytes.size();
    }
    // read_tree lists names sorted. Coordinate arrays (time, latitude and longitude) have
    // one-dimensional chunk keys, c/0, while variables have three-dimensional ones, c/0/0/0; the
    // root zarr.json is the only file outside an array directory.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "latitude/c/0", "latitude/zarr.json", "longitude/c/0",
                         "longitude/zarr.json", "prate/c/0/0/0", "prate/zarr.json", "time/c/0",
                         "time/zarr.json", "tmp2m/c/0/0/0", "tmp2m/zarr.json", "zarr.json"}));
    // byte_length is the sum of every file's size, metadata documents included.
    EXPECT_EQ(report->byte_length, total);
    const auto root = testing::read_bytes(store / "zarr.json");
    // The checksum covers only the root document, not the whole store.
    EXPECT_EQ(report->crc32, format::crc32(root));
    auto group = zarr::parse_group_metadata(text_of(root));
    ASSERT_TRUE(group) << group.error();

    const auto value = report->to_value();
    EXPECT_EQ(value["path"], store.string());
    EXPECT_EQ(value["crc32"], fmt::format("{:08x}", format::crc32(root)));
    EXPECT_EQ(value["indexLocation"], "end");
    std::vector<std::string> keys;
    // Each array's entry is the size of its metadata document plus its single chunk file, and
    // members keep insertion order: variables first, then coordinates.
    for (const auto& [key, bytes] : value["arrays"].members()) {
        keys.push_back(key);
        const auto document = testing::read_bytes(store / key / "zarr.json");
        const auto chunk =
            key == "tmp2m" || key == "prate" ? store / key / "c/0/0/0" : store / key / "c/0";
        EXPECT_EQ(bytes.get<std::uint64_t>(), document.size() + fs::file_size(chunk)) << key;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"tmp2m", "prate", "time", "latitude", "longitude"}));
    // 20 columns and 10 rows in 8 x 8 tiles give 3 x 2 chunks per time chunk, and 8 frames give 2
    // time chunks of 6, so 2 variables x 2 time chunks x 2 rows x 3 columns = 24.
    EXPECT_EQ(value["chunkCount"], 2 * 2 * 2 * 3);
    // The report value has exactly nine members, so adding a member must update this count.
    EXPECT_EQ(value.size(), 9u);

    // A different run time changes only the root document's checksum.
    auto other = bundle;
    other.spec.run_time = "2025-03-01T12:00:00Z";
    auto second = write_store(other.codes({8, 8}), dir / "s.zarr", false, std::nullopt, *pool);
    ASSERT_TRUE(second);
    // The run time appears only in the root document, so the checksum changes while the chunk
    // layout does not.
    EXPECT_NE(second->crc32, report->crc32);
    EXPECT_EQ(second->chunk_count, report->chunk_count);
}

TEST(WriteStore, ReportPathReplacesBytesThatAreNotUtf8) {
    testing::ScratchDirectory dir("store-path");
    auto pool = compression_pool(1);
    constexpr std::string_view replacement = "\xef\xbf\xbd";
    struct Case {
        std::string name;  // the store's file name, without ".zarr"
        std::string shown;
    };
    const std::vector<Case> cases = {
        // A Latin-1 byte, then a valid UTF-8 character.
        {"caf\xe9-\xc3\xa9", fmt::format("caf{}-\xc3\xa9", replacement)},
        // A sequence cut short is one ill-formed subsequence: one replacement.
        {"a\xe2\x82x", fmt::format("a{}x", replacement)},
        {"b\xf0\x9f\x98-", fmt::format("b{}-", replacement)},
        // Bytes that cannot continue their lead are replaced one by one.
        {"c\xed\xa0\x80", fmt::format("c{0}{0}{0}", replacement)},
        {"d\xc0\xaf", fmt::format("d{0}{0}", replacement)},
        {"e\xf4\x90\x80\x80", fmt::format("e{0}{0}{0}{0}", replacement)},
        {"f\xf0\x9f\x98\x80", "f\xf0\x9f\x98\x80"},
    };
    // Each case writes a real directory whose name holds the raw bytes, then expects the reported
    // path to show each ill-formed part replaced as listed; a well-formed name passes through
    // unchanged.
    for (const auto& c : cases) {
        auto report = write_store(make_bundle(4, 4, 1).codes({4, 4}), dir / (c.name + ".zarr"),
                                  false, std::nullopt, *pool);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->path, (dir / (c.shown + ".zarr")).string()) << c.shown;
    }
}

// The names in a directory, sorted.
std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no order, so the names are sorted to make comparisons exact.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteStore, AnExistingStoreIsReplacedWholeAndNothingIsLeftBeside) {
    testing::ScratchDirectory dir("store-replace");
    const auto store = dir / "x.zarr";
    auto pool = compression_pool(1);
    ASSERT_TRUE(write_store(make_bundle(4, 4, 2).codes({4, 4}), store, false, std::nullopt, *pool));
    fs::create_directories(store / "old" / "deep");
    std::ofstream(store / "old" / "deep" / "stale") << "stale";
    ASSERT_TRUE(write_store(make_bundle(4, 4, 3).codes({4, 4}), store, false, std::nullopt, *pool));
    EXPECT_FALSE(fs::exists(store / "old"));
    EXPECT_TRUE(fs::exists(store / "zarr.json"));
    // Nothing but the store is left in the parent, so no scratch or moved-aside copy survives a
    // successful replace.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"x.zarr"});
    // An empty directory is no one's data: it is replaced too.
    fs::create_directories(dir / "empty.zarr");
    // The trailing slash must still resolve to the entry empty.zarr.
    ASSERT_TRUE(write_store(make_bundle(4, 4, 1).codes({4, 4}), dir / "empty.zarr/", false,
                            std::nullopt, *pool));
    EXPECT_TRUE(fs::exists(dir / "empty.zarr" / "zarr.json"));
}

TEST(WriteStore, TheScratchOfAKilledWriteIsClearedByTheNextWriteOfThatStore) {
    testing::ScratchDirectory dir("store-abandoned");
    const auto store = dir / "x.zarr";
    auto pool = compression_pool(1);
    ASSERT_TRUE(write_store(make_bundle(4, 4, 2).codes({4, 4}), store, false, std::nullopt, *pool));
    // Creates a directory shaped like a half-written array, so each entry looks like real scratch
    // rather than an empty name.
    const auto litter = [&](const std::string& name) {
        fs::create_directories(dir / name / "tmp2m" / "c");
        std::ofstream(dir / name / "tmp2m" / "c" / "0") << "partial";
    };
    // Scratch of this store, killed before or after its swap; then what is not its scratch.
    for (const std::string name :
         {".x.zarr.0123abcd.tmp", ".x.zarr.89abcdef.tmp.old", ".y.zarr.01234567.tmp",
          ".x.zarr.0123abcd.tmp.bak", ".x.zarr.tmp", ".x.zarr.0123abcz.tmp"})
        litter(name);
    ASSERT_TRUE(write_store(make_bundle(4, 4, 3).codes({4, 4}), store, false, std::nullopt, *pool));
    // Only entries named for this store as a dot, the store name, eight hex digits and .tmp,
    // optionally followed by .old, are cleared; another store's scratch, a different suffix, a
    // missing or non-hex token all stay.
    EXPECT_EQ(entries(dir.path()),
              (std::vector<std::string>{".x.zarr.0123abcd.tmp.bak", ".x.zarr.0123abcz.tmp",
                                        ".x.zarr.tmp", ".y.zarr.01234567.tmp", "x.zarr"}));
    EXPECT_TRUE(testing::read_store(store).has_value());

    // Killed between moving the previous store aside and putting the new one in its place.
    const auto previous = dir / ".x.zarr.00ff00ff.tmp.old";
    // This leaves no store at the path and the previous store in a .tmp.old scratch name, as if a
    // write died between its two renames.
    fs::rename(store, previous);
    ASSERT_TRUE(write_store(make_bundle(4, 4, 1).codes({4, 4}), store, false, std::nullopt, *pool));
    EXPECT_FALSE(fs::exists(previous));
    const auto written = testing::read_store(store);
    ASSERT_TRUE(written.has_value()) << written.error();
    // The one-frame bundle was written and the moved-aside store was cleared, so no old content
    // came back.
    EXPECT_EQ(written->codes.at(0).size(), 1u);
}

// A writer of the same store in another process holds its scratch locked for
// as long as it writes; that scratch is not abandoned and stays.
TEST(WriteStore, TheScratchOfALiveWriterIsLeftToIt) {
    testing::ScratchDirectory dir("store-live");
    const auto store = dir / "x.zarr";
    const auto live = dir / ".x.zarr.0123abcd.tmp";
    fs::create_directories(live / "tmp2m");
    // The scratch is locked through a directory descriptor, the same way a live writer in another
    // process would hold it.
    std::optional<format::FileDescriptor> writer(::open(live.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(writer->get(), LOCK_EX), 0);
    auto pool = compression_pool(1);
    ASSERT_TRUE(write_store(make_bundle(4, 4, 2).codes({4, 4}), store, false, std::nullopt, *pool));
    // The write succeeds beside the locked scratch without removing it.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".x.zarr.0123abcd.tmp", "x.zarr"}));
    writer.reset();  // the writer died
    ASSERT_TRUE(write_store(make_bundle(4, 4, 3).codes({4, 4}), store, false, std::nullopt, *pool));
    // Once the lock is released, the same scratch counts as abandoned and the next write clears
    // it.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"x.zarr"});
}

TEST(WriteStore, ARefusedWriteLeavesThePreviousStoreAsItWas) {
    testing::ScratchDirectory dir("store-keep");
    const auto store = dir / "x.zarr";
    auto pool = compression_pool(1);
    const auto bundle = make_bundle(4, 4, 2);
    ASSERT_TRUE(write_store(bundle.codes({4, 4}), store, false, std::nullopt, *pool));
    const auto before = testing::read_bytes(store / "zarr.json");
    auto codes = bundle.codes({4, 4});
    codes.variables[0].planes[1] = codes.variables[0].planes[1].first(15);  // one code short
    const auto refused = write_store(codes, store, false, std::nullopt, *pool);
    ASSERT_FALSE(refused);
    // A 4 x 4 grid needs 16 codes per plane; the message names the variable and both counts.
    EXPECT_EQ(refused.error().message(), "tmp2m: a plane of 15 codes on a 4x4 grid");
    EXPECT_EQ(testing::read_bytes(store / "zarr.json"), before);
    // The refused write leaves neither scratch nor a partial store beside the old one.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"x.zarr"});
}

TEST(WriteStore, NeverReplacesWhatIsNotAStore) {
    testing::ScratchDirectory dir("store-foreign");
    fs::create_directories(dir / "thesis" / "chapters");
    std::ofstream(dir / "thesis" / "chapters" / "one.tex") << "keep";
    fs::create_directories(dir / "fake.zarr");
    // A root group document alone does not make a directory a store of this layout.
    std::ofstream(dir / "fake.zarr" / "zarr.json") << R"({"zarr_format": 3, "node_type": "group"})";
    auto pool = compression_pool(1);
    for (const char* name : {"thesis", "fake.zarr"}) {
        const auto refused =
            write_store(make_bundle(4, 4, 1).codes({4, 4}), dir / name, false, std::nullopt, *pool);
        ASSERT_FALSE(refused) << name;
        // Both a plain directory and a directory holding only a root document are refused with the
        // same message, and neither is touched.
        EXPECT_EQ(refused.error().message(),
                  fmt::format("\"{}\" is a directory but not a store of this layout; it is left as "
                              "it is",
                              (dir / name).string()));
    }
    EXPECT_EQ(text_of(testing::read_bytes(dir / "thesis" / "chapters" / "one.tex")), "keep");
    EXPECT_TRUE(fs::exists(dir / "fake.zarr" / "zarr.json"));

    // Paths whose last component names no entry of its own are refused before anything.
    for (const std::string& path :
         {std::string(), std::string("."), std::string(".."), (dir / "thesis" / ".").string(),
          (dir / "thesis" / "chapters" / "..").string(), std::string("/")}) {
        // Empty, dot, dot-dot, paths ending in one of these, and the root all fail before any
        // directory is read or created.
        const auto refused =
            write_store(make_bundle(4, 4, 1).codes({4, 4}), path, false, std::nullopt, *pool);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message(),
                  fmt::format("\"{}\" is not a usable store path", path));
    }
    EXPECT_EQ(text_of(testing::read_bytes(dir / "thesis" / "chapters" / "one.tex")), "keep");
}

TEST(WriteStore, ALinkToAStoreIsReplacedWithoutTouchingItsTarget) {
    testing::ScratchDirectory dir("store-link");
    auto pool = compression_pool(1);
    ASSERT_TRUE(write_store(make_bundle(4, 4, 2).codes({4, 4}), dir / "target", false, std::nullopt,
                            *pool));
    std::ofstream(dir / "target" / "precious") << "keep";
    // The link points at a real store holding an extra file, so any write through the link would
    // show up in the target.
    fs::create_directory_symlink(dir / "target", dir / "link.zarr");
    ASSERT_TRUE(write_store(make_bundle(4, 4, 1).codes({4, 4}), dir / "link.zarr", false,
                            std::nullopt, *pool));
    // The link itself is replaced by a real directory rather than followed.
    EXPECT_FALSE(fs::is_symlink(dir / "link.zarr"));
    EXPECT_TRUE(fs::exists(dir / "link.zarr" / "zarr.json"));
    EXPECT_EQ(text_of(testing::read_bytes(dir / "target" / "precious")), "keep");
}

TEST(WriteStore, RefusesBadInputsWithTheirMessages) {
    testing::ScratchDirectory dir("store-errors");
    const auto good = make_bundle(6, 4, 3);
    std::ofstream(dir / "file") << "keep";

    struct Case {
        std::string name;
        // Spoils a fresh copy of good codes; a no-op lets a case test only the block or the path.
        std::function<void(StoreCodes&)> spoil;
        std::string message;
        // Passed as the series block; when it is set the bad value reaches write_store.
        std::optional<CellSize> block = std::nullopt;
        // Relative to the scratch directory; only cases aimed at the regular file change it.
        std::string path = "s.zarr";
    };
    const std::vector<Case> cases = {
        {"width", [](StoreCodes& c) { c.metadata["grid"]["width"] = 0; },
         "metadata grid width is invalid"},
        {"height", [](StoreCodes& c) { c.metadata["grid"]["height"] = 4.0; },
         "metadata grid height is invalid"},
        {"frames", [](StoreCodes& c) { c.metadata["time"].erase("frameCount"); },
         "metadata frameCount is invalid"},
        {"block", [](StoreCodes&) {}, "a series block must be two positive cell counts",
         CellSize{0, 8}},
        {"huge block", [](StoreCodes&) {}, "a chunk of 3x4294967295x4294967295 codes is too large",
         CellSize{4294967295u, 4294967295u}},
        // No plane can hold a grid whose cell count overflows 64 bits.
        {"huge grid",
         [](StoreCodes& c) {
             c.metadata["grid"]["width"] = std::uint64_t{1} << 32;
             c.metadata["grid"]["height"] = std::uint64_t{1} << 32;
         },
         "tmp2m: a plane of 24 codes on a 4294967296x4294967296 grid"},
        // Without planes to check, the store reader refuses the grid.
        {"oversized grid",
         [](StoreCodes& c) {
             // 8193 x 8192 is refused by the store reader's plane limit, not by the writer's own
             // checks.
             c.metadata["grid"]["width"] = 8193;
             c.metadata["grid"]["height"] = 8192;
             c.metadata["variables"] = json::Value::array();
             c.variables.clear();
         },
         "store metadata is invalid: grid exceeds the plane safety limit"},
        {"tile", [](StoreCodes& c) { c.tile = {0, 4}; }, "a tile must be two positive cell counts"},
        {"variables", [](StoreCodes& c) { c.metadata["variables"] = 3; },
         "metadata variables missing"},
        {"order", [](StoreCodes& c) { std::swap(c.variables[0], c.variables[1]); },
         "the codes do not name the metadata's variables in order"},
        {"count", [](StoreCodes& c) { c.variables.pop_back(); },
         "the codes do not name the metadata's variables in order"},
        {"name",
         [](StoreCodes& c) {
             c.variables[0].id = "../escape";
             c.metadata["variables"][0]["id"] = "../escape";
         },
         "\"../escape\" is not a usable array name in a store"},
        {"coordinate name",
         [](StoreCodes& c) {
             c.variables[1].id = "time";
             c.metadata["variables"][1]["id"] = "time";
         },
         "\"time\" is not a usable array name in a store"},
        {"file", [](StoreCodes&) {},
         fmt::format("\"{}\" exists and is not a directory", (dir / "file").string()), std::nullopt,
         "file"},
        {"under a file", [](StoreCodes&) {},
         fmt::format("\"{}\": Not a directory", (dir / "file" / "s.zarr").string()), std::nullopt,
         "file/s.zarr"},
        {"nodata",
         [](StoreCodes& c) { c.metadata["variables"][1]["quantization"]["nodataCode"] = 256; },
         "prate: nodataCode is not a byte"},
        {"planes", [](StoreCodes& c) { c.variables[0].planes.pop_back(); },
         "tmp2m: 2 planes for an axis of 3 frames"},
        {"plane length",
         [](StoreCodes& c) { c.variables[1].planes[2] = c.variables[1].planes[2].first(23); },
         "prate: a plane of 23 codes on a 6x4 grid"},
        {"grid number", [](StoreCodes& c) { c.metadata["grid"]["latitudeStep"] = "south"; },
         "metadata grid latitudeStep is not a number"},
        {"metadata",
         [](StoreCodes& c) { c.metadata["variables"][0]["quantization"]["type"] = "cubic"; },
         "store metadata is invalid: unsupported bundle quantization"},
    };
    auto pool = compression_pool(2);
    for (const auto& c : cases) {
        auto codes = good.codes({4, 4});
        c.spoil(codes);
        const auto path = dir / c.path;
        // Clears any store a previous case might have left, so the existence check below tests
        // only this case.
        fs::remove_all(dir / "s.zarr");
        // Delta is off and the block comes from the case, so each message comes from the spoiled
        // input alone.
        auto report = write_store(codes, path, false, c.block, *pool);
        ASSERT_FALSE(report) << c.name;
        EXPECT_EQ(report.error().message(), c.message) << c.name;
        // Every refusal comes before the path is touched.
        if (c.path == "s.zarr") {
            EXPECT_FALSE(fs::exists(path)) << c.name;
        }
    }
    EXPECT_EQ(text_of(testing::read_bytes(dir / "file")), "keep");
}

TEST(WriteStore, TheBuildsDescriptionAndItsDocumentTextWriteOneStore) {
    // The build describes a bundle from its inputs; a caller hands over the
    // document's text. Whichever way the writer learns the facts, the bytes agree.
    testing::ScratchDirectory dir("store-two-entries");
    GridInfo grid = testing::regular_grid(9, 5, -10.5, 50.25, 0.5, -0.5);
    const std::string_view ids[] = {"tmp2m", "prate"};
    // Uneven offsets give an irregular time axis of four frames, so the time coordinate is not a
    // simple step.
    const std::vector<std::int64_t> offsets = {1, 2, 4, 7};
    const auto run_time =
        std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}} +
        std::chrono::hours{18};
    // The last argument is empty, and the source is looked up by name; dereferencing assumes
    // find_source finds it.
    const auto description =
        describe_bundle(run_time, offsets, grid, kQuality, ids, *find_source("gfs"), 1800, {});
    ASSERT_TRUE(description) << description.error().message();
    std::vector<std::vector<std::uint8_t>> planes;
    for (std::size_t v = 0; v < 2; ++v)
        for (std::size_t f = 0; f < offsets.size(); ++f)
            planes.push_back(testing::smooth_plane(9, 5, f, v));
    std::vector<StoreVariable> codes;
    for (std::size_t v = 0; v < 2; ++v) {
        const auto& described = description->variables()[v];
        // The delta flag follows the described predictor, as a caller building codes from a
        // description would set it.
        codes.push_back({described.id, {}, described.predictor == format::Predictor::previous});
        for (std::size_t f = 0; f < offsets.size(); ++f)
            codes.back().planes.emplace_back(planes[v * offsets.size() + f]);
    }
    // Serialising and parsing the document gives the same facts as plain JSON, as a caller holding
    // only the text would pass them.
    auto text = json::parse(json::to_compact_json(description->document()));
    ASSERT_TRUE(text);
    const StoreCodes from_text{codes, std::move(*text), {4, 4}};
    auto pool = compression_pool(2);
    for (const bool series : {false, true}) {
        const auto block = series ? std::optional(CellSize{8, 8}) : std::nullopt;
        const auto typed =
            write_store(*description, codes, {4, 4}, dir / "typed.zarr", series, block, *pool);
        ASSERT_TRUE(typed) << typed.error().message();
        const auto given = write_store(from_text, dir / "text.zarr", series, block, *pool);
        ASSERT_TRUE(given) << given.error().message();
        // Both overloads must produce byte-identical trees and the same root checksum, in the
        // tiled layout and in the series layout.
        EXPECT_EQ(testing::read_tree(dir / "typed.zarr"), testing::read_tree(dir / "text.zarr"));
        EXPECT_EQ(typed->crc32, given->crc32);
    }
}

TEST(CompressChunk, GivesAFrameThatDecompressesToTheChunk) {
    std::vector<std::uint8_t> chunk(5000);
    // A slowly rising ramp, i * 7 / 13, gives runs of repeated bytes that compress well yet are
    // not uniform.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 / 13);
    auto frame = compress_chunk(chunk);
    ASSERT_TRUE(frame);
    std::vector<std::uint8_t> decoded(chunk.size());
    // The frame must decode to exactly the input length; an error code would differ from it.
    EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), frame->data(), frame->size()),
              chunk.size());
    EXPECT_EQ(decoded, chunk);
    // Level 15 with the content checksum: the frame header says so.
    ZSTD_frameHeader header;
    // ZSTD_getFrameHeader, declared only under ZSTD_STATIC_LINKING_ONLY, returns 0 once the whole
    // header has been read.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame->data(), frame->size()), 0u);
    EXPECT_EQ(header.checksumFlag, 1u);
}

TEST(WriteFile, CreatesParentsAndReportsFailures) {
    testing::ScratchDirectory dir("write-file");
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    // Missing parent directories a and b are created, and the result is the number of bytes
    // written.
    auto written = write_file(dir / "a" / "b" / "c", bytes);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 3u);
    EXPECT_EQ(testing::read_bytes(dir / "a" / "b" / "c"), bytes);
    // The parent c is a regular file, so creating the file fails with ENOTDIR, reported with the
    // path that is not a directory.
    auto failed = write_file(dir / "a" / "b" / "c" / "d", bytes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              fmt::format("\"{}\": Not a directory", (dir / "a" / "b" / "c").string()));
}

}  // namespace
}  // namespace kiv
