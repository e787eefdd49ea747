/*
 * Tests the catalog's per-profile codebooks, which turn planes of doubles into one-byte codes
 * using either a linear step or a log1p curve. The registry tests look codebooks up by profile and
 * variable id through codebook(). They check the parameters, code layouts and error messages
 * against literal tables and the variable registry. The quantize tests compare Codebook::quantize
 * with reference_code, which restates both formulas plainly, on probe values placed at every
 * rounding boundary. They also check non-finite input, mismatched lengths and degenerate
 * parameters, and the book and quantized helpers turn errors into exceptions so a bad case fails
 * with the library's message.
 */
#include "encode/catalog/quantize.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/catalog/variables.hpp"

namespace kiv {
namespace {

// Every profile name the tests iterate over; lookups are case-sensitive, so "Quality" is rejected
// further down.
constexpr std::string_view kProfiles[] = {"quality", "balanced", "compact"};
// NaN and the infinities are planted in planes to trigger the non-finite check; -kNaN is still a
// NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Throws with the lookup's own message on failure, so a missing entry ends the test with a
// readable reason instead of dereferencing an empty result.
Codebook book(std::string_view profile, std::string_view id) {
    auto found = codebook(profile, id);
    if (!found) throw std::runtime_error(found.error().message());
    return *found;
}

// Runs quantize over the whole plane and throws with its error message if it fails.
std::vector<std::uint8_t> quantized(const Codebook& codebook, const std::vector<double>& values) {
    // Codes start filled with the marker 0xAB so tests can see which entries quantize left
    // unwritten.
    std::vector<std::uint8_t> codes(values.size(), 0xAB);
    const auto result = codebook.quantize(values, codes);
    if (!result) throw std::runtime_error(result.error().message());
    return codes;
}

// The code formulas, written out plainly as the reference.
std::uint8_t reference_code(const LinearCodebook& b, double v) {
    // Linear code: clamp into [offset, maximum], divide by scale, round half up with floor(x +
    // 0.5), then cap at 255. For quality tmp2m (offset -60, scale 0.5), 20.25 gives floor(80.25 /
    // 0.5 + 0.5) = 161, and 50 gives 220.
    const double clamped = std::clamp(v, b.offset, b.maximum);
    return static_cast<std::uint8_t>(
        std::min(255.0, std::floor((clamped - b.offset) / b.scale + 0.5)));
}

std::uint8_t reference_code(const Log1pCodebook& b, double v) {
    // Values below trace map to 0 and values above maximum map to overflow_code before any
    // logarithm is taken; quality prate gives 0 for 0.0099 and 254 for 129.
    if (v < b.trace) return 0;
    if (v > b.maximum) return static_cast<std::uint8_t>(b.overflow_code);
    // L clamps its argument into [0, maximum] before taking log1p(x / scale), so negative or huge
    // inputs stay inside the log's domain and range.
    const auto L = [&](double x) {
        return std::log1p(std::min(b.maximum, std::max(x, 0.0)) / b.scale);
    };
    // The normalised log position in [0, 1] is spread over maximum_code - 1 steps, rounded half
    // up, then shifted by one so trace maps to 1 and maximum to maximum_code. With quality prate
    // (maximum_code 253), 0.01 gives 0 + 1 = 1 and 128 gives 252 + 1 = 253.
    double code =
        std::floor((L(v) - L(b.trace)) / (L(b.maximum) - L(b.trace)) * (b.maximum_code - 1) + 0.5) +
        1;
    // Keeps the result within [1, maximum_code] before the final cap at 255.
    code = std::clamp(code, 1.0, static_cast<double>(b.maximum_code));
    return static_cast<std::uint8_t>(std::min(255.0, code));
}

std::uint8_t reference_code(const Codebook& codebook, double v) {
    // Dispatches on whichever alternative the codebook's kind variant holds.
    return std::visit([v](const auto& b) { return reference_code(b, v); }, codebook.kind());
}

// ---------------------------------------------------------------------------
// Registry

TEST(Codebook, DocumentedCodes) {
    // Each case pushes one value through a single-element plane and names the exact code expected.
    struct Case {
        std::string_view profile, id;
        double value;
        int code;
    };
    // Cases cover clamps, range ends and rounding. Compact hgt500 (offset 4252, step 16) sends
    // 6284 to (6284 - 4252) / 16 = 127 and clamps 9999 to the same code. Quality prate codes 128
    // as its top code 253 and 129 as overflow 254.
    const Case cases[] = {
        {"quality", "tmp2m", -60, 0},     {"quality", "tmp2m", 50, 220},
        {"quality", "tmp2m", -80, 0},     {"quality", "tmp2m", 60, 220},
        {"quality", "tmp2m", 20.25, 161}, {"compact", "tmp2m", 20.25, 80},
        {"quality", "prate", 0, 0},       {"quality", "prate", 0.01, 1},
        {"quality", "prate", 128, 253},   {"quality", "prate", 129, 254},
        {"compact", "prate", 128, 125},   {"compact", "prate", 129, 126},
        {"balanced", "prate", 128, 125},  {"quality", "prate", -1, 0},
        {"quality", "prate", 0.0099, 0},  {"compact", "hgt500", 6284, 127},
        {"compact", "hgt500", 9999, 127}, {"compact", "hgt500", 4252, 0},
        {"compact", "cat300", 0.64, 64},  {"quality", "cat300", 0.635, 127},
        {"quality", "rh850", 50.2, 100},  {"balanced", "rh850", 50.2, 50},
        {"compact", "rh850", 50.2, 50},   {"quality", "pm25", 1000, 253},
        {"quality", "pm25", 1000.5, 254}, {"compact", "aod", 5, 125},
        {"quality", "aod", 0.004, 0},     {"quality", "ptype", 5, 5},
        {"quality", "cin", -1016, 0},     {"quality", "cin", 1, 254},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> codes = quantized(book(c.profile, c.id), {c.value});
        EXPECT_EQ(codes[0], c.code) << c.profile << " " << c.id << " " << c.value;
    }
}

// One expected linear codebook: the reported quantity plus offset, maximum and scale; the nodata
// code is added as 255 when compared.
struct LinearExpectation {
    std::string_view profile, id, quantity;
    double offset, maximum, scale;
};

TEST(Codebook, LinearParameters) {
    // Several ids share one quantity and parameter set across levels, such as refl750 and
    // refl+19000 with cref. The spfh maxima are written as 254 times a level-dependent step, which
    // the scale need not equal.
    const LinearExpectation cases[] = {
        {"quality", "tmp2m", "temperature", -60, 50, 0.5},
        {"compact", "tmp2m", "temperature", -60, 50, 1.0},
        {"balanced", "dswrf", "dswrf", 0, 1270, 5},
        {"compact", "dswrf", "dswrf", 0, 1270, 10},
        {"quality", "vgrd100m", "wind", -63.5, 63.5, 0.5},
        {"quality", "cref", "cref", 0, 80, 0.5},
        {"compact", "refl750", "cref", 0, 80, 1.0},
        {"quality", "refl+19000", "cref", 0, 80, 0.5},
        {"quality", "clw6000", "clw", 0, 2.53, 0.01},
        {"compact", "clw+250", "clw", 0, 2.53, 0.02},
        {"balanced", "pwat", "pwat", 0, 127, 0.5},
        {"quality", "aurora", "aurora", 0, 100, 0.5},
        {"balanced", "icec", "icec", 0, 100, 1.0},
        {"compact", "hcdc", "hcdc", 0, 100, 1.0},
        {"quality", "cape", "cape", 0, 6350, 25},
        {"compact", "hpbl", "hpbl", 0, 5080, 40},
        {"compact", "orog", "orog", -430, 8968, 74},
        {"quality", "dpt2m", "dpt2m", -70, 40, 0.5},
        {"compact", "aptmp2m", "aptmp2m", -90, 60, 2.0},
        {"quality", "tmpsfc", "tmpsfc", -60, 67, 0.5},
        {"compact", "ptype", "ptype", 0, 8, 1.0},
        {"compact", "cin", "cin", -1016, 0, 8},
        {"compact", "swper", "swper", 0, 25.4, 0.2},
        {"balanced", "vis", "vis", 0, 25.4, 0.1},
        {"balanced", "wvdir", "wvdir", 0, 358.5, 1.5},
        {"compact", "swdir", "swdir", 0, 357, 3.0},
        {"quality", "uwindwave", "wave vector", -25.4, 25.4, 0.2},
        {"compact", "vswell", "wave vector", -25.2, 25.2, 0.4},
        {"compact", "icetk", "icetk", 0, 5.08, 0.04},
        {"quality", "tsoil3", "tsoil", -61, 66, 0.5},
        {"compact", "soilw2", "soilw", -0.01, 1.0, 0.01},
        {"quality", "vis064", "vis064", -0.01, 1.255, 0.005},
        {"compact", "nir086", "nir086", -0.01, 1.25, 0.01},
        {"quality", "ir039", "ir039", 180, 407.7, 0.9},
        {"compact", "ir039", "ir039", 180, 406.8, 1.8},
        {"balanced", "wv062", "wv062", 180, 331.8, 0.6},
        {"compact", "ir112", "ir112", 180, 331.2, 1.2},
        {"compact", "dustcf", "dustcf", -0.004, 1.0, 0.004},
        {"quality", "dustg", "dustrgb", -0.004, 1.0, 0.004},
        {"compact", "trueb", "truecolor", -0.004, 1.0, 0.004},
        {"quality", "prmsl", "prmsl", 870.5, 1124.5, 1},
        {"compact", "prmsl", "prmsl", 870.5, 1124.5, 2},
        {"compact", "hgt925", "hgt925", -249, 1275, 12},
        {"compact", "hgt500", "hgt500", 4252, 6284, 16},
        {"quality", "rh850", "rh", 0, 100, 0.5},
        {"balanced", "rh850", "rh", 0, 100, 1.0},
        {"quality", "tmp250", "isobaric temperature", -100, -5, 0.5},
        {"compact", "tmp1000", "isobaric temperature", -60, 60, 1.0},
        {"quality", "spfh500", "specific humidity", 0, 254 * 0.02, 0.02},
        {"compact", "spfh850", "specific humidity", 0, 254 * 0.1, 0.2},
        {"compact", "ugrd1000", "isobaric wind", -127, 127, 2.0},
        {"quality", "vvel700", "vvel", -6.35, 6.35, 0.05},
        {"compact", "vqflx300", "vapour flux", -63.5, 63.5, 1.0},
        {"quality", "thetae700", "equivalent potential temperature", 235, 362, 0.5},
        {"compact", "thetae200", "equivalent potential temperature", 305, 432, 1.0},
        {"compact", "cat200", "cat", 0, 0.64, 0.01},
        {"balanced", "cat250", "cat", 0, 0.635, 0.005},
        {"compact", "ugrd10m", "wind", -63.5, 63.5, 1.0},
        {"quality", "gust", "gust", 0, 127, 0.5},
        {"compact", "gust", "gust", 0, 127, 1.0},
        {"compact", "pwat", "pwat", 0, 127, 1.0},
        {"compact", "cape", "cape", 0, 6350, 50},
        {"quality", "hpbl", "hpbl", 0, 5080, 20},
        {"quality", "orog", "orog", -430, 8968, 37},
        {"compact", "dpt2m", "dpt2m", -70, 40, 1.0},
        {"quality", "aptmp2m", "aptmp2m", -90, 60, 1.0},
        {"compact", "tmpsfc", "tmpsfc", -60, 67, 1.0},
        {"quality", "ptype", "ptype", 0, 8, 1.0},
        {"quality", "cin", "cin", -1016, 0, 4},
        {"quality", "icetk", "icetk", 0, 5.08, 0.02},
        {"compact", "tsoil1", "tsoil", -61, 66, 1.0},
        {"quality", "soilw4", "soilw", -0.01, 1.0, 0.005},
        {"quality", "spfh1000", "specific humidity", 0, 254 * 0.2, 0.2},
        {"compact", "spfh925", "specific humidity", 0, 254 * 0.2, 0.4},
        {"balanced", "spfh700", "specific humidity", 0, 254 * 0.1, 0.1},
        {"quality", "spfh300", "specific humidity", 0, 254 * 0.01, 0.01},
        {"compact", "spfh250", "specific humidity", 0, 254 * 0.005, 0.01},
        {"quality", "spfh200", "specific humidity", 0, 254 * 0.005, 0.005},
        {"quality", "vgrd500", "isobaric wind", -127, 127, 1.0},
        {"compact", "vvel850", "vvel", -6.35, 6.35, 0.1},
        {"quality", "uqflx850", "vapour flux", -63.5, 63.5, 0.5},
    };
    for (const LinearExpectation& c : cases) {
        const Codebook found = book(c.profile, c.id);
        SCOPED_TRACE(fmt::format("{} {}", c.profile, c.id));
        EXPECT_EQ(found.quantity(), c.quantity);
        // Comparing whole variant values checks the alternative and all four fields at once; the
        // trailing 255 is the nodata code.
        EXPECT_EQ(found.kind(), Codebook::Kind(LinearCodebook{c.offset, c.maximum, c.scale, 255}));
    }
}

TEST(Codebook, Log1pParameters) {
    struct Case {
        std::string_view profile, id, quantity;
        double trace, scale, maximum;
        bool wide;
    };
    const Case cases[] = {
        {"quality", "prate", "precipitation", 0.01, 0.05, 128, true},
        {"balanced", "prate", "precipitation", 0.01, 0.05, 128, false},
        {"compact", "prate", "precipitation", 0.01, 0.05, 128, false},
        {"quality", "aod", "aod", 0.005, 0.05, 5, true},
        {"balanced", "aodsalt", "aodsalt", 0.005, 0.05, 5, true},
        {"compact", "aodbc", "aodbc", 0.005, 0.05, 5, false},
        {"balanced", "pm25", "pm25", 0.5, 5, 1000, true},
        {"compact", "pm10", "pm10", 0.5, 5, 2000, false},
        {"quality", "pm10dust", "pm10dust", 0.5, 5, 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.profile, c.id));
        const Codebook found = book(c.profile, c.id);
        EXPECT_EQ(found.quantity(), c.quantity);
        // Wide layouts reserve 253 for maximum, 254 for overflow and 255 for nodata; narrow ones
        // use 125, 126 and 127.
        const Log1pCodebook expected =
            c.wide ? Log1pCodebook{c.trace, c.scale, c.maximum, 253, 254, 255}
                   : Log1pCodebook{c.trace, c.scale, c.maximum, 125, 126, 127};
        EXPECT_EQ(found.kind(), Codebook::Kind(expected));
        // The Codebook's nodata_code() must report the same nodata value that is stored in the
        // log1p kind.
        EXPECT_EQ(found.nodata_code(), c.wide ? 255 : 127);
    }
}

TEST(Codebook, LookupFailures) {
    struct Case {
        std::string_view profile, id, message;
    };
    // The id check decides the message first: bogus with tmp600 reports the missing codebook,
    // while bogus with tmp2m reports the unknown profile. Profile names are case-sensitive. Levels
    // outside the known set and malformed suffixes such as refl++500 both fail.
    const Case cases[] = {
        {"quality", "tmp600", "no quality codebook for tmp600"},
        {"bogus", "tmp600", "no bogus codebook for tmp600"},
        {"bogus", "tmp2m", "unknown profile: bogus"},
        {"Quality", "rh850", "unknown profile: Quality"},
        {"", "refl500", "unknown profile: "},
        {"compact", "clw6500", "no compact codebook for clw6500"},
        {"quality", "refl20000", "no quality codebook for refl20000"},
        {"quality", "refl-500", "no quality codebook for refl-500"},
        {"quality", "refl++500", "no quality codebook for refl++500"},
        {"quality", "cat500", "no quality codebook for cat500"},
        {"quality", "hgt600", "no quality codebook for hgt600"},
        {"quality", "rh600", "no quality codebook for rh600"},
        {"quality", "tp", "no quality codebook for tp"},
        {"quality", "wind10m", "no quality codebook for wind10m"},
        {"quality", "", "no quality codebook for "},
    };
    for (const Case& c : cases) {
        const auto found = codebook(c.profile, c.id);
        ASSERT_FALSE(found.has_value()) << c.id;
        EXPECT_EQ(found.error().message(), c.message);
    }
}

// Where a registry range and its codebook's span coincide, and where the
// codebook deliberately widens or narrows the range to a whole number of steps.
TEST(Codebook, RegistryRangesAgreeWithCodebooks) {
    // Registry variables that are only inputs and must have no quality codebook.
    const std::set<std::string_view> inputs_only{"tp",    "apcp",  "prate_ave", "crain",
                                                 "cfrzr", "cicep", "csnow"};
    // Ids whose codebook span is expected to differ from the registry range. isobaric_variable
    // splits off a prefix, so whole families such as spfh and vvel match at any level.
    const auto differs = [](std::string_view id) {
        const auto split = isobaric_variable(id);
        const std::string_view prefix = split ? split->prefix : std::string_view{};
        return id == "prmsl" || id.ends_with("10m") || id.ends_with("80m") ||
               id.ends_with("100m") || cloud_water_level(id) || id == "vis" || id == "htsgw" ||
               id == "perpw" || id == "wvhgt" || id == "wvper" || id == "swhgt" || id == "swper" ||
               id == "dirpw" || id == "wvdir" || id == "swdir" || id.ends_with("wave") ||
               id.ends_with("swell") || id == "icetk" || id == "ir039" || id == "wv062" ||
               id == "ir086" || id == "ir104" || id == "ir112" || id == "ir123" ||
               prefix == "spfh" || prefix == "vvel" || prefix == "uqflx" || prefix == "vqflx" ||
               id == "prate";
    };
    for (const VariableSpec& spec : variable_registry()) {
        SCOPED_TRACE(spec.id);
        const auto found = codebook("quality", spec.id);
        // Exactly the inputs-only ids lack a codebook; every other registry entry must have one.
        ASSERT_EQ(found.has_value(), !inputs_only.contains(spec.id));
        if (!found) continue;
        // Span of a codebook: offset to maximum for linear ones, and 0 to maximum for log1p ones.
        const auto [low, high] = std::visit(
            [](const auto& b) {
                if constexpr (std::is_same_v<std::decay_t<decltype(b)>, LinearCodebook>) {
                    return std::pair{b.offset, b.maximum};
                } else {
                    return std::pair{0.0, b.maximum};
                }
            },
            found->kind());
        if (differs(spec.id)) {
            // For listed ids at least one endpoint must differ, so the list cannot quietly hold a
            // variable whose ranges agree.
            EXPECT_TRUE(low != spec.range.low || high != spec.range.high);
        } else {
            EXPECT_EQ(low, spec.range.low);
            EXPECT_EQ(high, spec.range.high);
        }
    }
}

// Every codebook is linear with nodata 255, or log1p with wide or narrow codes,
// whatever the profile; all three profiles know the same variables.
TEST(Codebook, CodeLayoutsInEveryProfile) {
    for (const VariableSpec& spec : variable_registry()) {
        // The quality profile decides which variables are known, and the other two profiles must
        // agree for every id.
        const bool known = codebook("quality", spec.id).has_value();
        for (const std::string_view profile : kProfiles) {
            const auto found = codebook(profile, spec.id);
            ASSERT_EQ(found.has_value(), known) << profile << " " << spec.id;
            if (!found) continue;
            if (const auto* linear = std::get_if<LinearCodebook>(&found->kind())) {
                EXPECT_EQ(linear->nodata_code, 255);
                EXPECT_GT(linear->scale, 0);
                // The top step must round to at most 254 so code 255 stays free for nodata. For
                // example, compact orog (-430 to 8968, step 74) gives floor(9398 / 74 + 0.5) =
                // 127.
                EXPECT_LE(std::floor((linear->maximum - linear->offset) / linear->scale + 0.5), 254)
                    << profile << " " << spec.id;
            } else {
                const auto& log1p = std::get<Log1pCodebook>(found->kind());
                // A log1p codebook is wide exactly when maximum_code is 253; otherwise it must be
                // 125, with overflow and nodata directly above it.
                const bool wide = log1p.maximum_code == 253;
                EXPECT_EQ(log1p.overflow_code, wide ? 254 : 126);
                EXPECT_EQ(log1p.nodata_code, wide ? 255 : 127);
                EXPECT_EQ(wide, log1p.maximum_code != 125);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Quantize

TEST(Quantize, NonFiniteValuesFailWithTheQuantity) {
    // Each case plants one non-finite value at index bad in a plane of the given length. The
    // positions include the first and last index, both sides of 2048, and deep inside a large
    // plane.
    struct Case {
        std::string_view id;
        std::size_t length;
        std::size_t bad;
        double value;
        std::string_view message;
    };
    const Case cases[] = {
        {"tmp2m", 5, 2, kNaN, "temperature plane contains non-finite values"},
        {"tmp2m", 5, 0, kInf, "temperature plane contains non-finite values"},
        {"tmp2m", 5000, 4999, -kInf, "temperature plane contains non-finite values"},
        {"tmp2m", 5000, 2047, kNaN, "temperature plane contains non-finite values"},
        {"tmp2m", 5000, 2048, kNaN, "temperature plane contains non-finite values"},
        {"prate", 5, 4, kNaN, "precipitation plane contains non-finite values"},
        {"prate", 100000, 70000, kInf, "precipitation plane contains non-finite values"},
        {"hgt500", 3, 1, -kNaN, "hgt500 plane contains non-finite values"},
        {"ugrd10m", 2, 1, kInf, "wind plane contains non-finite values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} at {}", c.id, c.value, c.bad));
        const Codebook found = book("quality", c.id);
        std::vector<double> values(c.length);
        // Filler values i % 97 - 40 are finite and lie in -40..56, so the first quantize call
        // succeeds and supplies the reference codes.
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<double>(i % 97) - 40;
        // Codes from the all-finite plane are what the failing call must have written before the
        // bad index.
        const std::vector<std::uint8_t> clean = quantized(found, values);
        values[c.bad] = c.value;
        std::vector<std::uint8_t> codes(c.length, 0xAB);
        const auto result = found.quantize(values, codes);
        ASSERT_FALSE(result.has_value());
        // The message names the codebook's quantity, not the id: tmp2m reports temperature, while
        // hgt500 reports hgt500.
        EXPECT_EQ(result.error().message(), c.message);
        // Codes before the first bad value are written, the rest untouched.
        EXPECT_TRUE(std::equal(codes.begin(), codes.begin() + c.bad, clean.begin()));
        EXPECT_TRUE(std::all_of(codes.begin() + c.bad, codes.end(),
                                [](auto code) { return code == 0xAB; }));
    }
}

TEST(Quantize, WritesTheShorterLength) {
    const Codebook found = book("quality", "tmp2m");
    // quantize handles min(values.size(), codes.size()) entries. For example, 0 with scale 0.5
    // from an offset of -60 gives 120.
    const std::vector<double> values{-60, 0, 50, kNaN};
    std::vector<std::uint8_t> codes(3, 0xAB);
    EXPECT_TRUE(found.quantize(values, codes).has_value());  // the NaN lies past the codes
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{0, 120, 220}));

    std::vector<std::uint8_t> longer(6, 0xAB);
    EXPECT_TRUE(found.quantize(std::span(values).first(2), longer).has_value());
    // With fewer values than codes, only the first two codes are written and the rest keep the
    // 0xAB marker.
    EXPECT_EQ(longer, (std::vector<std::uint8_t>{0, 120, 0xAB, 0xAB, 0xAB, 0xAB}));
    // An empty value span succeeds and writes nothing.
    EXPECT_TRUE(found.quantize({}, longer).has_value());
}

// Values around every code boundary, at the clamps and far outside them.
std::vector<double> linear_probe(const LinearCodebook& b) {
    // The extremes ±1e300 exercise the clamps, and both signed zeros are included.
    std::vector<double> values{-1e300, 1e300, b.offset, b.maximum, -0.0, 0.0};
    // Number of steps from offset to maximum, rounded the same way as the formula.
    const double codes = std::floor((b.maximum - b.offset) / b.scale + 0.5);
    // Two extra steps at each end probe values beyond offset and maximum, which must clamp.
    for (double k = -2; k <= codes + 2; ++k) {
        // Rounding flips halfway between step centres, at offset + (k - 0.5) * scale. The probe
        // moves three ulps below that point and records seven consecutive doubles, from three ulps
        // below to three above, then adds the step centre itself.
        const double boundary = b.offset + (k - 0.5) * b.scale;
        double v = boundary;
        for (int ulp = 0; ulp < 3; ++ulp) v = std::nextafter(v, -kInf);
        for (int ulp = 0; ulp < 7; ++ulp, v = std::nextafter(v, kInf)) values.push_back(v);
        values.push_back(b.offset + k * b.scale);
    }
    return values;
}

// A geometric sweep, the values around every code threshold and around every
// 2^45 bit-pattern boundary between trace and maximum.
std::vector<double> log1p_probe(const Log1pCodebook& b) {
    // Zero, a negative value, trace, maximum, the doubles just past them, and 1e300 exercise the
    // below-trace and overflow branches.
    std::vector<double> values{
        0,    -1, b.trace, b.maximum, std::nextafter(b.trace, 0.0), std::nextafter(b.maximum, kInf),
        1e300};
    const double low = b.trace / 4, high = b.maximum * 4;
    // 2^17 + 1 values spaced geometrically from trace / 4 to 4 * maximum, covering both sides of
    // the coded range.
    for (int i = 0; i <= 1 << 17; ++i)
        values.push_back(low * std::pow(high / low, i / double(1 << 17)));
    // For positive doubles the bit pattern orders the same way as the value, so a binary search
    // over patterns is a search over values.
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    // around adds the 13 doubles whose bit patterns lie within 6 of the given one.
    const auto around = [&](std::uint64_t pattern) {
        for (std::uint64_t p = pattern - 6; p <= pattern + 6; ++p)
            values.push_back(std::bit_cast<double>(p));
    };
    // For each code from 2 upward, binary-search the smallest pattern in [trace, maximum] whose
    // reference code reaches that code; the threshold and its neighbours are where rounding could
    // disagree. Code 1 needs no search because trace itself maps to 1.
    for (int code = 2; code <= b.maximum_code; ++code) {
        std::uint64_t lo = bits(b.trace), hi = bits(b.maximum);
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (reference_code(b, std::bit_cast<double>(mid)) >= code)
                hi = mid;
            else
                lo = mid + 1;
        }
        around(hi);
    }
    // Each multiple of 2^45 between the patterns of trace and maximum starts a new 2^45-wide cell
    // of bit patterns, and the values around each start are added.
    for (std::uint64_t cell = (bits(b.trace) >> 45) + 1; cell <= bits(b.maximum) >> 45; ++cell)
        around(cell << 45);
    return values;
}

// Large planes take the tabulated path, small ones the formula; both must give the
// formula's codes exactly, in every profile.
TEST(Quantize, AgreesWithTheFormulaOnLargeAndSmallPlanes) {
    // A mix of linear and log1p ids across different quantities, levels and code layouts.
    std::set<std::string_view> ids{"tmp2m",   "prate",     "aod",   "pm25",   "pm10",  "hgt500",
                                   "cat300",  "soilw1",    "ir039", "vis047", "dirpw", "uwave",
                                   "spfh250", "thetae850", "orog",  "cin"};
    for (const std::string_view id : ids) {
        for (const std::string_view profile : kProfiles) {
            SCOPED_TRACE(fmt::format("{} {}", profile, id));
            const Codebook found = book(profile, id);
            // Builds probe values suited to the codebook's kind.
            std::vector<double> values = std::visit(
                [](const auto& b) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(b)>, LinearCodebook>) {
                        return linear_probe(b);
                    } else {
                        return log1p_probe(b);
                    }
                },
                found.kind());
            // Doubling the probe list until it holds at least 2^17 values makes one large plane;
            // repeated values are still compared index by index.
            while (values.size() < (1u << 17))
                values.insert(values.end(), values.begin(), values.end());
            const std::vector<std::uint8_t> large = quantized(found, values);
            std::vector<std::uint8_t> small;
            // The same values are quantized in pieces of at most 1000, then joined so that
            // small[i] lines up with large[i].
            for (std::size_t start = 0; start < values.size(); start += 1000) {
                const std::vector<double> piece(
                    values.begin() + start, values.begin() + std::min(values.size(), start + 1000));
                const auto codes = quantized(found, piece);
                small.insert(small.end(), codes.begin(), codes.end());
            }
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < values.size(); ++i) {
                const std::uint8_t expected = reference_code(found, values[i]);
                if (large[i] != expected || small[i] != expected) {
                    // Only the first five mismatches per codebook are reported, to keep the output
                    // short; the total is checked below.
                    if (++mismatches <= 5) {
                        ADD_FAILURE() << fmt::format("{:.17g}: large {} small {} expected {}",
                                                     values[i], large[i], small[i], expected);
                    }
                }
            }
            EXPECT_EQ(mismatches, 0u);
        }
    }
}

// A codebook built by hand with parameters the formulas leave degenerate still
// codes with saturating conversions instead of undefined ones.
TEST(Quantize, DegenerateParametersSaturate) {
    // The offset 10 lies above the maximum 0, and every value comes out as 0.
    const Codebook inverted("x", LinearCodebook{10, 0, 1, 255});
    EXPECT_EQ(quantized(inverted, {-5, 5, 20}), (std::vector<std::uint8_t>{0, 0, 0}));
    const Codebook wide("x", LinearCodebook{0, 1e6, 1, 255});
    // With 1e6 steps, a value of 300 would exceed a byte, so it saturates to 255 just like 1e9.
    EXPECT_EQ(quantized(wide, {-1, 300, 1e9}), (std::vector<std::uint8_t>{0, 255, 255}));
    const Codebook flat("x", Log1pCodebook{1, 1, 1, 253, 254, 255});
    // Here trace equals maximum: 0 falls below trace and gives 0, while 2 lies above maximum and
    // gives overflow 254.
    EXPECT_EQ(quantized(flat, {0, 2}), (std::vector<std::uint8_t>{0, 254}));
}

}  // namespace
}  // namespace kiv
