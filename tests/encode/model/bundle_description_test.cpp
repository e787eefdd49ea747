/*
 * Checks that a bundle description built from inputs agrees with one read back from the JSON
 * document it produces, and that a document from a caller is kept exactly as given.
 * describe_bundle takes run time, frame offsets, grid, codebooks, ids, source, unit seconds and
 * producer stamps; describe_document takes only the document. The equality operators below let
 * gtest compare the grid, time and variable views that either path yields. The second path reads
 * as the store reads: values the store cannot use become absent, and other faults fail with the
 * reader's own messages.
 */
#include "encode/model/bundle_description.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/catalog/sources.hpp"
#include "encode/catalog/variables.hpp"
#include "encode/model/grid.hpp"
#include "support/bundle_fixture.hpp"
#include "support/json_text.hpp"
#include "support/regular_grid.hpp"

namespace kiv {

// Defined in kiv, the namespace of the described types, so argument-dependent lookup finds it
// inside EXPECT_EQ. Every field is compared exactly, doubles included.
bool operator==(const DescribedGrid& a, const DescribedGrid& b) {
    return a.width == b.width && a.height == b.height && a.first_longitude == b.first_longitude &&
           a.first_latitude == b.first_latitude && a.longitude_step == b.longitude_step &&
           a.latitude_step == b.latitude_step;
}
// frame_offsets compare as vectors, so both their order and their length have to agree.
bool operator==(const DescribedTime& a, const DescribedTime& b) {
    return a.run_time == b.run_time && a.unit_seconds == b.unit_seconds &&
           a.frame_offsets == b.frame_offsets;
}
// Equality for variables uses just these four fields.
bool operator==(const DescribedVariable& a, const DescribedVariable& b) {
    return a.id == b.id && a.numeric_id == b.numeric_id && a.nodata_code == b.nodata_code &&
           a.predictor == b.predictor;
}

namespace {

const CodebookSet kQuality = CodebookSet::resolve("quality").value();

using namespace std::chrono_literals;

// Six hours into a day, so the written runTime ends in T06:00:00Z.
constexpr std::chrono::sys_seconds kRunTime{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} +
                                            6h};

// A 4 by 3 grid: columns run from -10 to -9.7 and rows from 50 down to 49.8.
GridInfo small_grid() {
    return testing::regular_grid(4, 3, -10.0, 50.0, 0.1, -0.1);
}

// The build's facts come from its inputs, a caller's from the document: for
// every document the metadata writer makes, both must say the same.
TEST(BundleDescription, TheBuildsFactsAreWhatItsDocumentSays) {
    struct Axis {
        std::vector<std::int64_t> offsets;
        std::int64_t unit_seconds;
    };
    // Three time axes: a single frame, hourly frames, and half-hour units in which offsets 1, 2, 4
    // and 7 mean 0.5, 1, 2 and 3.5 hours after the run.
    const std::vector<Axis> axes = {{{0}, 3600}, {{0, 3, 6, 9}, 3600}, {{1, 2, 4, 7}, 1800}};
    // Counting the comparisons makes the test fail if an empty catalogue or registry would
    // otherwise let it pass without checking anything.
    std::size_t compared = 0;
    for (const SourceSpec& spec : source_catalogue()) {
        for (const char* profile : {"quality", "compact"}) {
            const CodebookSet codebooks = CodebookSet::resolve(profile).value();
            std::vector<std::string_view> ids;
            std::vector<ProducerStamp> stamps;
            for (const VariableSpec& row : variable_registry()) {
                // Only variables with a codebook in this profile can be described.
                if (!codebook(profile, row.id)) continue;
                ids.push_back(row.id);
                // Only rows that name a producer get a stamp.
                if (row.producer)
                    stamps.push_back({std::string(row.id), std::string(*row.producer), "2.1"});
            }
            // Ids go in batches of at most 255. With 600 ids, the batches start at 0, 255 and 510,
            // and the last one holds 600 - 510 = 90.
            for (std::size_t first = 0; first < ids.size(); first += 255) {
                const auto some =
                    std::span(ids).subspan(first, std::min<std::size_t>(255, ids.size() - first));
                for (const Axis& axis : axes) {
                    const auto built =
                        describe_bundle(kRunTime, axis.offsets, small_grid(), codebooks, some, spec,
                                        axis.unit_seconds, stamps);
                    ASSERT_TRUE(built) << built.error().message();
                    // The built document is read back with no other input, so any fact the reader
                    // learns must come from the document alone.
                    const auto read = describe_document(built->document());
                    ASSERT_TRUE(read) << read.error();
                    EXPECT_EQ(read->grid(), built->grid()) << spec.id;
                    EXPECT_EQ(read->time(), built->time()) << spec.id;
                    EXPECT_TRUE(std::ranges::equal(read->variables(), built->variables()))
                        << spec.id << " " << profile;
                    EXPECT_EQ(read->document(), built->document());
                    // The flag shows where a description came from: read from a document, or built
                    // from inputs.
                    EXPECT_TRUE(read->read_by_store_reader());
                    EXPECT_FALSE(built->read_by_store_reader());
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 0u);
}

// Variables are numbered from 1 in the order the caller gave, and each variable gets its own
// predictor.
TEST(BundleDescription, TheBuildNamesVariablesInOrderWithTheirPredictors) {
    const std::string_view ids[] = {"tmp2m", "prate"};
    const std::vector<std::int64_t> offsets = {0, 1, 3};
    const auto described = describe_bundle(kRunTime, offsets, small_grid(), kQuality, ids,
                                           *find_source("gfs"), 3600, {});
    ASSERT_TRUE(described) << described.error().message();
    const auto variables = described->variables();
    ASSERT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables[0].id, "tmp2m");
    EXPECT_EQ(variables[0].numeric_id, 1);
    EXPECT_EQ(variables[0].predictor, format::Predictor::previous);
    EXPECT_EQ(variables[1].id, "prate");
    EXPECT_EQ(variables[1].numeric_id, 2);
    EXPECT_EQ(variables[1].predictor, format::Predictor::raw);
    EXPECT_EQ(described->time().run_time, "2025-03-01T06:00:00Z");
    // Offsets are stored as 16-bit values, in the order they were passed.
    EXPECT_EQ(described->time().frame_offsets, (std::vector<std::uint16_t>{0, 1, 3}));
    // variable_document counts from 0, unlike numeric_id, so index 1 is prate, whose numeric id is
    // 2.
    EXPECT_EQ(described->variable_document(1)["id"], "prate");

    // The metadata writer's refusals pass through unchanged.
    const std::string_view unknown[] = {"tmp2m", "nonesuch"};
    // A single unknown id fails the whole call; no description is made for the other ids.
    const auto refused = describe_bundle(kRunTime, offsets, small_grid(), kQuality, unknown,
                                         *find_source("gfs"), 3600, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unsupported variable: nonesuch");
}

TEST(BundleDescription, ACallersDocumentIsKeptWholeAndReadAsTheStoreReads) {
    // The document has width 6, height 4, offsets 0, 3 and 6, two variables and a midday run time.
    json::Value document =
        testing::metadata_document({6, 4, {0, 3, 6}, {"tmp2m", "prate"}, "2025-03-01T12:00:00Z"});
    // A non-ASCII UTF-8 value plus members the reader does not know, placed at the top, inside
    // grid and inside a variable, must all survive the read.
    document["note"] = "caf\xc3\xa9";
    document["grid"]["datum"] = "WGS84";
    document["variables"][1]["comment"] = json::Value::array({1.5, 2});
    // The compact text is taken before reading, so the comparison below proves the read left the
    // document untouched.
    const std::string text = json::to_compact_json(document);

    const auto described = describe_document(document);
    ASSERT_TRUE(described) << described.error();
    EXPECT_EQ(json::to_compact_json(described->document()), text);
    EXPECT_EQ(described->grid().width, 6u);
    EXPECT_EQ(described->grid().height, 4u);
    EXPECT_EQ(described->time().run_time, "2025-03-01T12:00:00Z");
    EXPECT_EQ(described->time().unit_seconds, 3600u);
    EXPECT_EQ(described->time().frame_offsets, (std::vector<std::uint16_t>{0, 3, 6}));
    // The second variable's nodata code and predictor are read from its own entry.
    EXPECT_EQ(described->variables()[1].nodata_code, 255);
    EXPECT_EQ(described->variables()[1].predictor, format::Predictor::raw);

    // What the store's reader lets through but the store cannot use stays visible as absent.
    struct Case {
        const char* name;
        std::function<void(json::Value&)> change;
        std::function<bool(const BundleDescription&)> holds;
    };
    // Each case names a value the store's reader accepts but cannot use; the matching field must
    // come out absent while the read itself still succeeds.
    const std::vector<Case> cases = {
        {"nodata beyond a byte",
         [](json::Value& d) { d["variables"][0]["quantization"]["nodataCode"] = 256; },
         [](const BundleDescription& b) { return !b.variables()[0].nodata_code; }},
        {"nodata as a fraction",
         [](json::Value& d) { d["variables"][0]["quantization"]["nodataCode"] = 7.0; },
         [](const BundleDescription& b) { return !b.variables()[0].nodata_code; }},
        {"grid step as text", [](json::Value& d) { d["grid"]["latitudeStep"] = "south"; },
         [](const BundleDescription& b) {
             // One bad step leaves the other step readable.
             return !b.grid().latitude_step && b.grid().longitude_step == 60.0;
         }},
        {"no run time", [](json::Value& d) { d.erase("runTime"); },
         [](const BundleDescription& b) { return b.time().run_time.empty(); }},
        {"an unknown variable id", [](json::Value& d) { d["variables"][0]["id"] = "mystery"; },
         [](const BundleDescription& b) {
             // An unknown id is not a refusal; the variable still reads, with predictor previous.
             return b.variables()[0].predictor == format::Predictor::previous;
         }},
    };
    for (const auto& c : cases) {
        // Each case works on a fresh copy, so its change does not carry into the next case.
        json::Value changed = document;
        c.change(changed);
        const auto read = describe_document(changed);
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_TRUE(c.holds(*read)) << c.name;
    }

    // Refusals are the reader's own messages.
    const std::vector<std::pair<std::function<void(json::Value&)>, std::string>> refusals = {
        {[](json::Value& d) { d["schemaVersion"] = 9; }, "unsupported metadata schemaVersion"},
        {[](json::Value& d) { d["variables"][1]["quantization"]["type"] = "cubic"; },
         "unsupported bundle quantization"},
        {[](json::Value& d) { d["grid"]["width"] = 0; }, "grid dimensions must be positive"},
    };
    for (const auto& [change, message] : refusals) {
        json::Value changed = document;
        change(changed);
        const auto read = describe_document(changed);
        ASSERT_FALSE(read) << message;
        // describe_document reports a plain string, unlike describe_bundle, whose error carries
        // message().
        EXPECT_EQ(read.error(), message);
    }
}

}  // namespace
}  // namespace kiv
