/*
 * Tests for the metadata writer, which turns a run time, frame offsets, a grid, a codebook set,
 * variable ids, a source, a time unit and producer stamps into one JSON document. build_metadata
 * assembles the whole document, while variable_metadata and quantization_metadata build the
 * per-variable entry and its codebook description, and the tests call each one directly. The
 * checks cover key order, the choice between a step and a list for the time axis, scaled
 * fixed-surface values, and blocks added by the source or by producer stamps. They also confirm
 * that every serialized form reads back through decode::parse_metadata to the same offsets, unit
 * and value. All tests share one run time, one small grid and the quality codebook set.
 */
#include "encode/model/metadata.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "decode/metadata.hpp"
#include "encode/catalog/codebooks.hpp"
#include "encode/catalog/sources.hpp"
#include "encode/catalog/variables.hpp"
#include "encode/model/grid.hpp"
#include "support/json_text.hpp"
#include "support/regular_grid.hpp"

namespace kiv {
namespace {

// Resolved once and shared by every test that does not loop over profiles.
const CodebookSet kQuality = CodebookSet::resolve("quality").value();

using json::Value;
using namespace std::chrono_literals;

// The fixed run time whose text form is checked as the document's runTime field.
constexpr std::chrono::sys_seconds kRunTime{std::chrono::sys_days{2025y / 3 / 1} + 6h};

// A small regular grid whose metadata() output must appear unchanged as the document's grid block.
GridInfo small_grid() {
    return testing::regular_grid(4, 3, -10.0, 50.0, 0.25, -0.25);
}

// A missing id records a failure that names the id, so a bad catalogue lookup is reported with its
// cause.
const SourceSpec& source(std::string_view id) {
    const SourceSpec* spec = find_source(id);
    EXPECT_NE(spec, nullptr) << id;
    return *spec;
}

// Keeps the members' stored order, so tests can check ordering and not just presence.
std::vector<std::string> keys(const Value& object) {
    std::vector<std::string> names;
    for (const json::Member& member : object.members()) names.push_back(member.key);
    return names;
}

// Defaults to the gfs source, no stamps and a one-hour time unit, so most tests pass only offsets
// and ids.
EncodeResult<Value> document(std::vector<std::int64_t> offsets, std::vector<std::string_view> ids,
                             std::string_view model = "gfs", std::vector<ProducerStamp> stamps = {},
                             std::int64_t unit_seconds = 3600) {
    return build_metadata(kRunTime, offsets, small_grid(), kQuality, ids, source(model),
                          unit_seconds, stamps);
}

// The reader takes raw bytes, so the text's characters are passed as a byte span without copying.
std::expected<decode::Metadata, std::string> reparse(const std::string& text) {
    return decode::parse_metadata(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(MetadataWriter, WritesTheDocumentKeysInOrder) {
    const auto built = document({0, 3, 6}, {"tmp2m", "prate"});
    ASSERT_TRUE(built) << built.error().message();
    const Value& doc = *built;
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"schemaVersion", "model", "product", "runTime",
                                                   "profile", "time", "grid", "variables"}));
    // Besides the fixed top-level values, this checks that the grid block equals the grid's own
    // metadata.
    EXPECT_EQ(doc["schemaVersion"], 3);
    EXPECT_EQ(doc["model"], "GFS");
    EXPECT_EQ(doc["product"], "pgrb2.0p25");
    EXPECT_EQ(doc["runTime"], "2025-03-01T06:00:00Z");
    EXPECT_EQ(doc["profile"], "quality");
    EXPECT_EQ(doc["grid"], small_grid().metadata());
    ASSERT_EQ(doc["variables"].size(), 2u);
    const Value& tmp2m = doc["variables"][0];
    EXPECT_EQ(keys(tmp2m), (std::vector<std::string>{"numericId", "id", "label", "unit",
                                                     "parameter", "quantization"}));
    // Numeric ids follow the order of the requested ids and start at 1: tmp2m is 1 and prate is 2.
    EXPECT_EQ(tmp2m["numericId"], 1);
    EXPECT_EQ(tmp2m["id"], "tmp2m");
    EXPECT_EQ(tmp2m["label"], std::string(find_variable("tmp2m")->label));
    EXPECT_EQ(tmp2m["unit"], std::string(find_variable("tmp2m")->unit));
    EXPECT_EQ(doc["variables"][1]["numericId"], 2);
    EXPECT_EQ(keys(tmp2m["parameter"]),
              (std::vector<std::string>{"discipline", "parameterCategory", "parameterNumber",
                                        "typeOfFirstFixedSurface", "scaleFactorOfFirstFixedSurface",
                                        "scaledValueOfFirstFixedSurface"}));
}

// Evenly spaced offsets are written as a first offset plus a frameStep, and anything else as an
// explicit frameOffsets list. For example, {0, 1, 3} has gaps 1 and 2, so it gets a list, while
// {0, 3, 6, 9, 12, 18} also gets a list because only its last gap is 6. A single frame still gets
// frameStep 1.
TEST(MetadataWriter, ChoosesStepOrListForTheTimeAxis) {
    struct Case {
        std::vector<std::int64_t> offsets;
        std::int64_t unit;
        const char* time;  // spaced form of the time block
    };
    const Case cases[] = {
        {{5},
         3600,
         R"({"unitSeconds": 3600, "firstFrameOffset": 5, "frameCount": 1, "frameStep": 1})"},
        {{0, 3, 6},
         3600,
         R"({"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": 3, "frameStep": 3})"},
        {{0, 7},
         3600,
         R"({"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": 2, "frameStep": 7})"},
        {{0, 1, 3},
         3600,
         R"({"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": 3, "frameOffsets": [0, 1, 3]})"},
        {{0, 3, 6, 9, 12, 18},
         3600,
         R"({"unitSeconds": 3600, "firstFrameOffset": 0, "frameCount": 6, "frameOffsets": [0, 3, 6, 9, 12, 18]})"},
        {{1, 2, 3},
         360,
         R"({"unitSeconds": 360, "firstFrameOffset": 1, "frameCount": 3, "frameStep": 1})"},
    };
    for (const auto& c : cases) {
        // The unit is passed through so the 360-second case can show it reaches unitSeconds
        // unchanged.
        const auto built = document(c.offsets, {"tmp2m"}, "gfs", {}, c.unit);
        ASSERT_TRUE(built) << built.error().message();
        // The spaced text is compared exactly, so key order and number formatting both matter.
        EXPECT_EQ(json::to_spaced_json((*built)["time"]), c.time);
        // Reading back must expand the step form into the same offsets that went in.
        const auto parsed = reparse(json::to_compact_json(*built));
        ASSERT_TRUE(parsed) << c.time << ": " << parsed.error();
        EXPECT_EQ(
            std::vector<std::int64_t>(parsed->frame_offsets.begin(), parsed->frame_offsets.end()),
            c.offsets);
        EXPECT_EQ(parsed->unit_seconds, c.unit);
    }
}

// A surface value must equal scaledValue / 10^scaleFactor using the smallest factor that is exact.
// With a positive factor, a scaled value ending in 0 would mean one decimal could have been
// dropped.
TEST(MetadataWriter, WritesTheFixedSurfaceWithTheFewestDecimals) {
    for (const VariableSpec& row : variable_registry()) {
        const auto built = variable_metadata(row.id, 1, source("gfs"), kQuality, {});
        // Rows that fail to build are skipped here, because other tests cover those failures.
        if (!built) continue;  // no codebook, or a producer requirement: covered elsewhere
        const Value& parameter = (*built)["parameter"];
        // Without a surface value, both fields are present but null.
        if (!row.identity.surface_value) {
            EXPECT_TRUE(parameter["scaleFactorOfFirstFixedSurface"].is_null()) << row.id;
            EXPECT_TRUE(parameter["scaledValueOfFirstFixedSurface"].is_null()) << row.id;
            continue;
        }
        const auto factor = parameter["scaleFactorOfFirstFixedSurface"].get<std::int64_t>();
        const auto scaled = parameter["scaledValueOfFirstFixedSurface"].get<std::int64_t>();
        EXPECT_NEAR(static_cast<double>(scaled) / std::pow(10.0, static_cast<double>(factor)),
                    *row.identity.surface_value, 1e-9)
            << row.id;
        if (factor > 0) {
            EXPECT_NE(scaled % 10, 0) << row.id << ": not the fewest decimals";
        }
    }
    // A whole surface value needs no decimals: tmp2m is written with factor 0 and scaled value 2.
    const auto tmp2m = variable_metadata("tmp2m", 1, source("gfs"), kQuality, {});
    ASSERT_TRUE(tmp2m);
    EXPECT_EQ((*tmp2m)["parameter"]["scaleFactorOfFirstFixedSurface"], 0);
    EXPECT_EQ((*tmp2m)["parameter"]["scaledValueOfFirstFixedSurface"], 2);
}

// typeOfStatisticalProcessing comes only from a source's overrides. gfs gust has none, while each
// ecmwf override appends the code as the last parameter key.
TEST(MetadataWriter, AddsStatisticalProcessingAndBandsFromTheSource) {
    const auto gfs = variable_metadata("gust", 1, source("gfs"), kQuality, {});
    ASSERT_TRUE(gfs) << gfs.error().message();
    EXPECT_FALSE((*gfs)["parameter"].contains("typeOfStatisticalProcessing"));

    const SourceSpec& ecmwf = source("ecmwf");
    ASSERT_FALSE(ecmwf.statistical_overrides.empty());
    for (const StatisticalOverride& entry : ecmwf.statistical_overrides) {
        const auto built = variable_metadata(entry.variable, 1, ecmwf, kQuality, {});
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_EQ((*built)["parameter"]["typeOfStatisticalProcessing"], entry.code)
            << entry.variable;
        EXPECT_EQ(keys((*built)["parameter"]).back(), "typeOfStatisticalProcessing");
    }

    // Every band of every catalogued source gets a band block with a central wave number at scale
    // factor 0. The block sits at index 5, directly after the parameter block.
    int bands_seen = 0;
    for (const SourceSpec& spec : source_catalogue()) {
        for (const SatelliteBand& band : spec.bands) {
            const auto built = variable_metadata(band.id, 1, spec, kQuality, {});
            ASSERT_TRUE(built) << built.error().message();
            // Doubled braces in the format string produce literal JSON braces.
            const Value expected = kiv::testing::json_value(fmt::format(
                R"({{"satelliteSeries": {}, "satelliteNumber": {}, "instrumentType": {},
                     "scaleFactorOfCentralWaveNumber": 0, "scaledValueOfCentralWaveNumber": {}}})",
                band.satellite_series, band.satellite_number, band.instrument_type,
                band.central_wave_number));
            EXPECT_EQ((*built)["band"], expected) << spec.id << " " << band.id;
            EXPECT_EQ(keys((*built)["band"]), keys(expected));
            EXPECT_EQ(keys(*built)[5], "band");
            ++bands_seen;
        }
    }
    EXPECT_GT(bands_seen, 0);
}

// Picks the first registry row that needs a producer and also has a quality codebook. If there is
// none, it records a failure and still returns a reference so the caller can go on.
const VariableSpec& producer_row() {
    for (const VariableSpec& row : variable_registry()) {
        if (row.producer && codebook("quality", row.id)) return row;
    }
    ADD_FAILURE() << "no registry row requires a producer";
    return variable_registry().front();
}

// Only the first stamp naming the variable counts, and it must name the required producer. In
// "first stamp decides", the second stamp would match, but the first one with producer "other"
// already refuses the variable. In "matching stamp", the written version is 3.1, not 9.
TEST(MetadataWriter, RequiresAStampFromTheNamedProducer) {
    const VariableSpec& row = producer_row();
    const std::string id(row.id), producer(*row.producer);
    const std::string refusal =
        fmt::format("{} must be stamped by producer '{}' to be written", id, producer);
    struct Case {
        const char* name;
        std::vector<ProducerStamp> stamps;
        const char* version;  // nullptr: refused
    };
    const Case cases[] = {
        {"no stamp", {}, nullptr},
        {"stamp of another variable", {{"other", producer, "1"}}, nullptr},
        {"stamp of another producer", {{id, producer + "x", "1"}}, nullptr},
        {"first stamp decides", {{id, "other", "1"}, {id, producer, "2"}}, nullptr},
        {"matching stamp",
         {{"other", "x", "0"}, {id, producer, "3.1"}, {id, producer, "9"}},
         "3.1"},
    };
    for (const auto& c : cases) {
        const auto built = variable_metadata(row.id, 1, source("gfs"), kQuality, c.stamps);
        if (c.version == nullptr) {
            ASSERT_FALSE(built) << c.name;
            EXPECT_EQ(built.error().message(), refusal) << c.name;
        } else {
            ASSERT_TRUE(built) << c.name << ": " << built.error().message();
            EXPECT_EQ(json::to_spaced_json((*built)["producer"]),
                      fmt::format(R"({{"id": "{}", "version": "{}"}})", producer, c.version));
        }
    }
    // A variable that needs no producer never gets a block, whatever the stamps say.
    const ProducerStamp stray[] = {{"tmp2m", "abc", "1"}};
    const auto plain = variable_metadata("tmp2m", 1, source("gfs"), kQuality, stray);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->contains("producer"));
}

// Each aerosol row, built against the gefsaero source, writes its size and wavelength limits as
// scaleFactor/scaledValue pairs in a fixed key order. An absent limit leaves both fields of its
// pair null.
TEST(MetadataWriter, WritesAerosolLimitsAsPairs) {
    int seen = 0;
    for (const VariableSpec& row : variable_registry()) {
        if (!row.aerosol) continue;
        const auto built = variable_metadata(row.id, 1, source("gefsaero"), kQuality, {});
        ASSERT_TRUE(built) << row.id << ": " << built.error().message();
        const Value& block = (*built)["aerosol"];
        EXPECT_EQ(keys(block),
                  (std::vector<std::string>{
                      "aerosolType", "typeOfSizeInterval", "scaleFactorOfFirstSize",
                      "scaledValueOfFirstSize", "scaleFactorOfSecondSize",
                      "scaledValueOfSecondSize", "typeOfWavelengthInterval",
                      "scaleFactorOfFirstWavelength", "scaledValueOfFirstWavelength",
                      "scaleFactorOfSecondWavelength", "scaledValueOfSecondWavelength"}));
        const std::pair<const char*, const std::optional<ScaledLimit>*> limits[] = {
            {"FirstSize", &row.aerosol->first_size},
            {"SecondSize", &row.aerosol->second_size},
            {"FirstWavelength", &row.aerosol->first_wavelength},
            {"SecondWavelength", &row.aerosol->second_wavelength},
        };
        for (const auto& [name, limit] : limits) {
            const Value& factor = block[std::string("scaleFactorOf") + name];
            const Value& value = block[std::string("scaledValueOf") + name];
            if (limit->has_value()) {
                EXPECT_EQ(factor, (*limit)->scale_factor) << row.id << " " << name;
                EXPECT_EQ(value, (*limit)->scaled_value) << row.id << " " << name;
            } else {
                EXPECT_TRUE(factor.is_null() && value.is_null()) << row.id << " " << name;
            }
        }
        // The aerosol block does not displace quantization from the last position.
        EXPECT_EQ(keys(*built).back(), "quantization");
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

// For linear codebooks, maximumCode is the range divided by the scale, capped at 65535. For
// example, (60 − −40) / 0.5 = 200, and 1e6 / 0.5 is capped to 65535. A reversed or empty range
// gives 0, and a zero scale with a nonzero range gives the cap. Log1p codebooks always write
// minimumCode 1 and zeroCode 0 next to their own codes.
TEST(MetadataWriter, DescribesBothCodebookKinds) {
    struct Case {
        Codebook codebook;
        const char* text;
    };
    const Case cases[] = {
        {Codebook("t", LinearCodebook{-40, 60, 0.5, 255}),
         R"({"type": "linear", "offset": -40.0, "scale": 0.5, "minimumCode": 0, "maximumCode": 200, "nodataCode": 255})"},
        {Codebook("t", LinearCodebook{0, 1e6, 0.5, 255}),
         R"({"type": "linear", "offset": 0.0, "scale": 0.5, "minimumCode": 0, "maximumCode": 65535, "nodataCode": 255})"},
        {Codebook("t", LinearCodebook{0, 1e300, 1e-300, 255}),
         R"({"type": "linear", "offset": 0.0, "scale": 1e-300, "minimumCode": 0, "maximumCode": 65535, "nodataCode": 255})"},
        {Codebook("t", LinearCodebook{10, 0, 0.5, 255}),
         R"({"type": "linear", "offset": 10.0, "scale": 0.5, "minimumCode": 0, "maximumCode": 0, "nodataCode": 255})"},
        {Codebook("t", LinearCodebook{0, 10, 0.0, 255}),
         R"({"type": "linear", "offset": 0.0, "scale": 0.0, "minimumCode": 0, "maximumCode": 65535, "nodataCode": 255})"},
        {Codebook("t", LinearCodebook{0, 0, 0.0, 255}),
         R"({"type": "linear", "offset": 0.0, "scale": 0.0, "minimumCode": 0, "maximumCode": 0, "nodataCode": 255})"},
        {Codebook("t", Log1pCodebook{0.01, 0.05, 128, 125, 126, 127}),
         R"({"type": "log1p", "trace": 0.01, "scale": 0.05, "maximum": 128.0, "minimumCode": 1, "maximumCode": 125, )"
         R"("zeroCode": 0, "overflowCode": 126, "nodataCode": 127})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::to_spaced_json(quantization_metadata(c.codebook)), c.text);
}

TEST(MetadataWriter, PassesTheCodebookErrorOnUnchanged) {
    // A registry row read from inputs only has no codebook to publish.
    const auto uncoded = variable_metadata("crain", 1, source("gfs"), kQuality, {});
    ASSERT_FALSE(uncoded);
    EXPECT_EQ(uncoded.error(), codebook("quality", "crain").error());
}

TEST(MetadataWriter, RefusesAnUnknownVariable) {
    // One unknown id fails the whole document, and the message names that id.
    const auto built = document({0}, {"tmp2m", "nosuch"});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "unsupported variable: nosuch");
}

TEST(MetadataWriter, EscapesLabelsInTheSpacedForm) {
    // Registry labels and units carry non-ASCII characters ("°C", "µm").
    const auto built = document({0}, {"tmp2m"});
    ASSERT_TRUE(built);
    const std::string unit((*find_variable("tmp2m")).unit);
    // Confirms the unit really contains the non-ASCII bytes before checking how each form writes
    // them.
    ASSERT_NE(unit.find("\xc2\xb0"), std::string::npos);
    const std::string spaced = json::to_spaced_json(*built);
    EXPECT_NE(spaced.find(R"("unit": "\u00b0C")"), std::string::npos);
    EXPECT_NE(json::to_compact_json(*built).find("\"unit\":\"\xc2\xb0"
                                                 "C\""),
              std::string::npos);
}

// Every document the registry can produce, for every source and profile, is
// one the reader accepts, and every serialized form reads back to the same value.
TEST(MetadataWriter, EveryRegistryDocumentPassesTheReaderInEveryForm) {
    // Gaps of 1 and then 3 force the list form of the time axis in every document.
    const std::vector<std::int64_t> offsets = {0, 1, 2, 3, 6, 9};
    std::size_t documents = 0;
    for (const SourceSpec& spec : source_catalogue()) {
        // Covers the three named profiles. A variable may have a codebook in one profile and not
        // in another.
        for (const char* profile : {"quality", "balanced", "compact"}) {
            const CodebookSet codebooks = CodebookSet::resolve(profile).value();
            std::vector<std::string_view> ids;
            std::vector<ProducerStamp> stamps;
            for (const VariableSpec& row : variable_registry()) {
                const auto entry = codebook(profile, row.id);
                // Variables without a codebook in this profile are left out of both the single and
                // the bundled documents.
                if (!entry) continue;
                ids.push_back(row.id);
                // Stamps build up as the loop goes, so every producer row has its own matching
                // stamp; stamps for other variables are ignored.
                if (row.producer)
                    stamps.push_back({std::string(row.id), std::string(*row.producer), "1.0"});
                // Each variable alone, as a poster document is built.
                const std::string_view one[] = {row.id};
                const auto single = build_metadata(kRunTime, offsets, small_grid(), codebooks, one,
                                                   spec, 3600, stamps);
                ASSERT_TRUE(single) << spec.id << " " << profile << " " << row.id << ": "
                                    << single.error().message();
                for (const std::string& text :
                     {json::to_compact_json(*single), json::to_spaced_json(*single),
                      json::to_pretty_json(*single)}) {
                    const auto parsed = reparse(text);
                    ASSERT_TRUE(parsed) << spec.id << " " << profile << " " << row.id << ": "
                                        << parsed.error() << "\n"
                                        << text;
                    EXPECT_EQ(kiv::testing::json_value(text), *single) << row.id;
                }
                ++documents;
            }
            // All of them in one bundle, 255 at a time.
            for (std::size_t first = 0; first < ids.size(); first += 255) {
                const auto count = std::min<std::size_t>(255, ids.size() - first);
                const auto all =
                    build_metadata(kRunTime, offsets, small_grid(), codebooks,
                                   std::span(ids).subspan(first, count), spec, 3600, stamps);
                ASSERT_TRUE(all) << all.error().message();
                const std::string compact = json::to_compact_json(*all);
                const auto parsed = reparse(compact);
                ASSERT_TRUE(parsed) << parsed.error();
                EXPECT_EQ(parsed->variable_ids.size(), count);
                EXPECT_EQ(parsed->variable_ids.back(), count);
                EXPECT_EQ(kiv::testing::json_value(compact), *all);
            }
        }
    }
    EXPECT_GT(documents, 0u);
}

}  // namespace
}  // namespace kiv
