/*
 * Tests the GRIB2 header reader at each layer: date building, time-unit lengths, decoding one
 * field's identification and product sections, matching a decoded record against registry rows,
 * indexing whole files, and looking up wanted variables in files on disk. The synthetic sections
 * come from the test builder, whose offsets are GRIB2 octet numbers counted from 1 (template
 * number at 8, category at 10, parameter number at 11). record_of and the MemorySource tests only
 * use kPath as the name carried into error text. The file tests write bytes under the test temp
 * directory and check the exact refusal messages, with the path in double quotes.
 */
#include "encode/input/gribindex.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/grib2_builder.hpp"

namespace {

namespace chrono = std::chrono;
using kiv::GribFieldRecord;
using namespace kiv::testing;

// Never opened: expected error messages embed it verbatim, so changing it changes every expected
// text below.
constexpr std::string_view kPath = "run/f006.grib2";

// Builds the expected UTC instant, e.g. utc(2024, 5, 1, 8) is 08:00:00 on 1 May 2024; it is only
// called for valid cases, so it never sees a date like 31 April.
chrono::sys_seconds utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
    return chrono::sys_days{chrono::year{y} / m / d} + chrono::hours{h} + chrono::minutes{min} +
           chrono::seconds{s};
}

// A field over the given identification and product sections.
kiv::EncodeResult<GribFieldRecord> record_of(const Bytes& product,
                                             const Bytes& ident = identification(2024, 5, 1, 0),
                                             std::uint8_t discipline = 0) {
    // Band 3 is arbitrary but fixed, which is why the forecast test expects band 3; the
    // identification defaults to a run at 00:00 on 1 May 2024.
    kiv::grib2::Field field;
    field.band = 3;
    field.discipline = discipline;
    field.identification = kiv::grib2::Octets(ident);
    field.product = kiv::grib2::Octets(product);
    return kiv::read_field_record(field, kPath);
}

// A template 4.48 section of 58 octets: category 20, number 102, size interval type at 14 with
// limits (6, first_size) and (0, 0), wavelength type at 25 with limits (9, 545) and (9, 565), hour
// units at 42 with a forecast of 3, and surface type 10 at 47. AerosolIdentityOfTemplate48 checks
// each of these back, and one octet less is refused as too short.
Section aerosol_product(std::uint16_t aerosol_type, std::uint8_t size_type,
                        std::uint32_t first_size, std::uint8_t wavelength_type) {
    Section s(4, 58);
    s.u16(8, 48).u8(10, 20).u8(11, 102).u16(12, aerosol_type).u8(14, size_type);
    s.u8(15, 6).u32(16, first_size).u8(20, 0).u32(21, 0);
    s.u8(25, wavelength_type).u8(26, 9).u32(27, 545).u8(31, 9).u32(32, 565);
    s.u8(42, 1).u32(43, 3).u8(47, 10).u8(48, 0).u32(49, 0).u8(53, 255).u32(55, 0xFFFFFFFF);
    return s;
}

// 2024 and 2000 are leap years while 2023 and 2100 are not, so 29 February is only accepted in the
// first two; years 0 through 9999 pass and 10000 fails, and 65535/255 are the largest values the
// year and one-octet fields can hold.
TEST(GribIndex, BuildTimeChecksEveryPartOfTheDate) {
    struct Case {
        int y, mo, d, h, mi, s;
        bool valid;
    };
    const Case cases[] = {
        {2024, 2, 29, 23, 59, 59, true},  {2023, 2, 29, 0, 0, 0, false},
        {2100, 2, 29, 0, 0, 0, false},    {2000, 2, 29, 0, 0, 0, true},
        {2024, 4, 31, 0, 0, 0, false},    {2024, 12, 31, 0, 0, 0, true},
        {2024, 13, 1, 0, 0, 0, false},    {2024, 0, 1, 0, 0, 0, false},
        {2024, 1, 0, 0, 0, 0, false},     {2024, 1, 1, 24, 0, 0, false},
        {2024, 1, 1, 0, 60, 0, false},    {2024, 1, 1, 0, 0, 60, false},
        {9999, 12, 31, 23, 59, 59, true}, {10000, 1, 1, 0, 0, 0, false},
        {0, 1, 1, 0, 0, 0, true},         {65535, 255, 255, 255, 255, 255, false},
    };
    for (const Case& c : cases) {
        auto time = kiv::build_time(c.y, c.mo, c.d, c.h, c.mi, c.s, kPath);
        SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.mo) + "-" + std::to_string(c.d));
        ASSERT_EQ(time.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*time, utc(c.y, c.mo, c.d, c.h, c.mi, c.s));
        } else {
            // The refusal prints the raw numbers unpadded, e.g. "2024-13-1 0:0:0", which the file
            // tests below rely on too.
            EXPECT_EQ(time.error().message(),
                      fmt::format("invalid GRIB2 timestamp in {}: {}-{}-{} {}:{}:{}", kPath, c.y,
                                  c.mo, c.d, c.h, c.mi, c.s));
        }
    }
}

// Each known code maps to a fixed number of seconds: 10 is 10800 s (three hours), 11 six hours, 12
// twelve hours, 13 one second; every code not in the table, such as 3, yields no length and must
// refuse.
TEST(GribIndex, TimeUnits) {
    const std::pair<std::uint8_t, std::int64_t> known[] = {
        {0, 60}, {1, 3600}, {2, 86400}, {10, 10800}, {11, 21600}, {12, 43200}, {13, 1}};
    for (auto [unit, seconds] : known) EXPECT_EQ(kiv::time_unit_seconds(unit), seconds);
    for (std::uint8_t unit : {3, 4, 5, 6, 7, 14, 254, 255})
        EXPECT_FALSE(kiv::time_unit_seconds(unit).has_value()) << int(unit);
}

// The valid time is the reference plus the forecast in its unit: 06:30 plus 90 minutes gives
// 08:00; surface scale 0 and scaled value 2 give a height of 2.0.
TEST(GribIndex, RecordOfAForecastField) {
    // 2 m temperature at +90 minutes on a run of 06:30.
    auto record = record_of(product_template0({.category = 0,
                                               .number = 0,
                                               .surface_type = 103,
                                               .surface_scale = 0,
                                               .surface_scaled = 2,
                                               .time_unit = 0,
                                               .forecast = 90}),
                            identification(2024, 5, 1, 6, 30));
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(record->band, 3u);
    EXPECT_EQ(record->surface_type, 103);
    EXPECT_EQ(record->surface_value, 2.0);
    EXPECT_EQ(record->reference, utc(2024, 5, 1, 6, 30));
    EXPECT_EQ(record->valid, utc(2024, 5, 1, 8, 0));
    EXPECT_FALSE(record->statistical.has_value());
    EXPECT_FALSE(record->aerosol.has_value());

    // Templates 4.1 and 4.2 read the same octets; every unit scales the forecast time.
    for (auto [unit, hours] : {std::pair{1, 7}, {2, 7 * 24}, {10, 21}, {11, 42}, {12, 84}}) {
        for (std::uint16_t t : {1, 2}) {
            auto r = record_of(product_template0(
                {.surface_type = 1, .time_unit = static_cast<std::uint8_t>(unit), .forecast = 7},
                t));
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->valid - r->reference, chrono::hours{hours}) << unit;
        }
    }
    // Unit 13 counts seconds, so 7200 is exactly two hours.
    auto seconds = record_of(product_template0({.time_unit = 13, .forecast = 7200}));
    ASSERT_TRUE(seconds.has_value());
    EXPECT_EQ(seconds->valid - seconds->reference, chrono::hours{2});
}

// The value is the scaled number shifted by the decimal scale: scale 2 with 10 gives 0.1, scale -2
// with 850 gives 85000; the top bit of the scaled value is a sign, so 0x80000005 is -5, and all
// ones means missing.
TEST(GribIndex, FixedSurfaceValues) {
    struct Case {
        int scale;
        std::uint32_t scaled;
        std::optional<double> value;
    };
    const Case cases[] = {
        {0, 2, 2.0},
        {1, 1, 0.1},
        {1, 4, 0.4},
        {2, 10, 0.1},
        {0, 85000, 85000.0},
        {-2, 850, 85000.0},
        {0, 0x80000005u, -5.0},            // sign and magnitude
        {0, 0xFFFFFFFFu, std::nullopt},    // missing
        {127, 0xFFFFFFFFu, std::nullopt},  // missing whatever the scale
        {-3, 0x7FFFFFFFu, 2147483647000.0},
    };
    // EXPECT_EQ on doubles, so the decoded value must equal the literal exactly, not just
    // approximately.
    for (const Case& c : cases) {
        auto r = record_of(product_template0(
            {.surface_type = 106, .surface_scale = c.scale, .surface_scaled = c.scaled}));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->surface_value, c.value) << c.scale << " " << c.scaled;
    }
}

// Template 4.8 ends its interval at 12:00 on 1 May, so the valid time is reference plus 12 hours
// and the forecast of 999 is ignored.
TEST(GribIndex, StatisticalTemplatesTakeTheEndOfTheInterval) {
    // A 6-hour accumulation ending at 12:00 on a run of 00:00, whatever the forecast time says.
    auto record = record_of(product_template8(
        {.category = 1, .number = 8, .surface_type = 1, .time_unit = 1, .forecast = 999}, 2024, 5,
        1, 12, 1, 6));
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(record->valid - record->reference, chrono::hours{12});
    EXPECT_EQ(record->statistical, 1);
    EXPECT_EQ(record->category, 1);
    EXPECT_EQ(record->number, 8);

    // 4.11 and 4.12 carry extra octets before the interval: the end and the
    // processing type move by three and two octets.
    for (auto [t, end, stat] : {std::tuple{11, 38, 50}, {12, 37, 49}}) {
        Section s(4, static_cast<std::size_t>(stat) + 11);
        s.u16(8, static_cast<std::uint16_t>(t)).u8(10, 1).u8(11, 8).u8(23, 1);
        s.u16(static_cast<std::size_t>(end), 2024).u8(end + 2, 5).u8(end + 3, 2).u8(end + 4, 3);
        s.u8(static_cast<std::size_t>(stat), 0);
        auto r = record_of(s);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->valid, utc(2024, 5, 2, 3)) << t;
        EXPECT_EQ(r->statistical, 0) << t;
    }
}

TEST(GribIndex, AerosolIdentityOfTemplate48) {
    auto record = record_of(aerosol_product(62000, 0, 20, 7));
    ASSERT_TRUE(record.has_value()) << record.error().message();
    ASSERT_TRUE(record->aerosol.has_value());
    const kiv::AerosolIdentity expected{62000,
                                        0,
                                        7,
                                        kiv::ScaledLimit{6, 20},
                                        kiv::ScaledLimit{0, 0},
                                        kiv::ScaledLimit{9, 545},
                                        kiv::ScaledLimit{9, 565}};
    EXPECT_EQ(*record->aerosol, expected);
    EXPECT_EQ(record->category, 20);
    EXPECT_EQ(record->number, 102);
    EXPECT_EQ(record->surface_type, 10);
    EXPECT_EQ(record->valid - record->reference, chrono::hours{3});

    // Interval type 255 drops both limits; a scaled value of all ones drops one.
    auto no_wavelength = record_of(aerosol_product(62000, 0, 0xFFFFFFFF, 255));
    ASSERT_TRUE(no_wavelength.has_value());
    EXPECT_FALSE(no_wavelength->aerosol->first_size.has_value());
    EXPECT_EQ(no_wavelength->aerosol->second_size, (kiv::ScaledLimit{0, 0}));
    EXPECT_FALSE(no_wavelength->aerosol->first_wavelength.has_value());
    EXPECT_FALSE(no_wavelength->aerosol->second_wavelength.has_value());
    // Size type 255 removes both size limits even with a first size of 20 in place.
    auto no_size = record_of(aerosol_product(62000, 255, 20, 7));
    ASSERT_TRUE(no_size.has_value());
    EXPECT_FALSE(no_size->aerosol->first_size.has_value());
    EXPECT_FALSE(no_size->aerosol->second_size.has_value());
}

// Each refusal is checked word for word, since the agreement test compares refusal texts across
// both inspection paths.
TEST(GribIndex, RefusesFieldsItCannotRead) {
    const std::string path(kPath);
    // Truncates a built section to its first length octets; every use here is shorter than the
    // section, so nothing is padded.
    auto shortened = [](Section s, std::size_t length) {
        Bytes b = s.bytes();
        b.resize(length);
        return b;
    };
    const Bytes t0 = product_template0({.surface_type = 1});
    struct Case {
        const char* name;
        Bytes product;
        Bytes ident;
        std::string error;
    };
    // Lengths 8 and 10 end before the template number and the parameter number; 33 stops inside
    // the surface octets; 46 drops the processing type at octet 47 of template 4.8. Twelve-hour
    // units times 0xFFFFFFFF put the valid time millions of years out, and the interval end date
    // is validated like the reference date.
    const std::vector<Case> cases = {
        {"template 4.15", product_template0({}, 15), identification(2024, 1, 1, 0),
         "unsupported GRIB2 product definition template 4.15 in " + path},
        {"no template number", shortened(product_template0({}), 8), identification(2024, 1, 1, 0),
         "GRIB2 product definition section is too short in " + path},
        {"no parameter", shortened(product_template0({}), 10), identification(2024, 1, 1, 0),
         "GRIB2 product definition section is too short in " + path},
        {"aerosol template short", shortened(aerosol_product(62000, 0, 20, 7), 57),
         identification(2024, 1, 1, 0), "GRIB2 product definition section is too short in " + path},
        {"no second surface", shortened(product_template0({}), 33), identification(2024, 1, 1, 0),
         "GRIB2 product definition carries no fixed surface in " + path},
        {"no statistical processing", shortened(product_template8({}, 2024, 1, 1, 6, 1, 6), 46),
         identification(2024, 1, 1, 0), "GRIB2 product definition section is too short in " + path},
        {"time unit 3", product_template0({.time_unit = 3}), identification(2024, 1, 1, 0),
         "unsupported GRIB2 time unit 3 in " + path},
        {"month 13", t0, identification(2024, 13, 1, 0),
         "invalid GRIB2 timestamp in " + path + ": 2024-13-1 0:0:0"},
        {"interval end on 31 June", product_template8({}, 2024, 6, 31, 0, 1, 6),
         identification(2024, 1, 1, 0), "invalid GRIB2 timestamp in " + path + ": 2024-6-31 0:0:0"},
        {"identification too short", t0, shortened(identification(2024, 1, 1, 0), 18),
         "GRIB2 identification section is too short in " + path},
        {"valid time past 9999", product_template0({.time_unit = 12, .forecast = 0xFFFFFFFF}),
         identification(2024, 1, 1, 0), "GRIB2 valid time lies beyond the year 9999 in " + path},
    };
    for (const Case& c : cases) {
        auto r = record_of(c.product, c.ident);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

// Fills only the identity members matching looks at; aerosol stays empty, times and band stay
// defaulted.
GribFieldRecord field(std::uint8_t discipline, std::uint8_t category, std::uint8_t number,
                      std::uint8_t surface_type, std::optional<double> value,
                      std::optional<std::uint8_t> statistical = std::nullopt) {
    GribFieldRecord r;
    r.discipline = discipline;
    r.category = category;
    r.number = number;
    r.surface_type = surface_type;
    r.surface_value = value;
    r.statistical = statistical;
    return r;
}

// matching_unit returns the unit of the first rule that matches, either the row's own or an
// alternate's, or nothing. Discipline, category, number, surface type and value, statistics and
// aerosol identity all take part, as the cases below each vary one of them.
TEST(GribIndex, MatchingUnitAgainstRegistryRows) {
    GribFieldRecord aod = field(0, 20, 102, 10, std::nullopt);
    aod.aerosol = kiv::AerosolIdentity{62000,
                                       0,
                                       7,
                                       kiv::ScaledLimit{6, 20},
                                       kiv::ScaledLimit{0, 0},
                                       kiv::ScaledLimit{9, 545},
                                       kiv::ScaledLimit{9, 565}};
    // Copies of the aerosol record that each differ from it in one member, so the aod row must
    // compare the whole identity.
    GribFieldRecord other_aerosol = aod;
    other_aerosol.aerosol->aerosol_type = 62001;
    GribFieldRecord aerosol_wavelength_missing = aod;
    aerosol_wavelength_missing.aerosol->second_wavelength.reset();

    struct Case {
        const char* id;
        GribFieldRecord record;
        std::optional<std::string_view> unit;
    };
    const std::vector<Case> cases = {
        {"tmp2m", field(0, 0, 0, 103, 2.0), "C"},
        {"tmp2m", field(0, 0, 0, 103, 10.0), std::nullopt},
        {"tmp2m", field(0, 0, 0, 103, std::nullopt), std::nullopt},  // missing value never matches
        {"tmp2m", field(0, 0, 0, 1, 2.0), std::nullopt},
        {"tmp2m", field(0, 0, 0, 103, 2.0, 0), std::nullopt},  // statistics must agree
        {"cref", field(0, 16, 196, 10, std::nullopt), "dB"},   // extra code
        {"cref", field(209, 10, 0, 102, 500.0), "dBZ"},        // alternate with its unit
        {"cref", field(209, 10, 0, 102, std::nullopt), std::nullopt},
        {"prmsl", field(0, 3, 0, 101, 0.0), "Pa"},
        {"prmsl", field(0, 3, 198, 101, std::nullopt), "Pa"},
        {"prmsl", field(0, 3, 1, 101, std::nullopt), "Pa"},
        {"prmsl", field(0, 3, 0, 1, std::nullopt), std::nullopt},
        {"prate", field(0, 1, 7, 1, std::nullopt), std::nullopt},  // the row wants value 0
        {"prate", field(0, 1, 7, 1, 0.0), "kg/(m^2 s)"},
        {"tcdc", field(0, 6, 192, 1, std::nullopt), "-"},    // first matching alternate
        {"cape", field(0, 7, 6, 17, 0.0), "J/kg"},           // alternate without unit
        {"tsoil2", field(2, 3, 18, 151, 1.0), "K"},          // alternate without unit
        {"gust", field(0, 2, 22, 103, 10.0, 2), "m/s"},      // alternate with statistics
        {"gust", field(0, 2, 22, 103, 10.0), std::nullopt},  // ... which must be present
        {"aod", aod, "Numeric"},
        {"aod", other_aerosol, std::nullopt},
        {"aod", aerosol_wavelength_missing, std::nullopt},
        {"aod", field(0, 20, 102, 10, std::nullopt), std::nullopt},  // no aerosol identity
        {"tmp2m",
         [] {
             // An aerosol identity, even a default one, stops an otherwise exact match for a row
             // that expects none.
             auto r = field(0, 0, 0, 103, 2.0);
             r.aerosol = kiv::AerosolIdentity{};
             return r;
         }(),
         std::nullopt},
    };
    for (const Case& c : cases) {
        const kiv::VariableSpec* row = kiv::find_variable(c.id);
        ASSERT_NE(row, nullptr) << c.id;
        EXPECT_EQ(kiv::matching_unit(*row, c.record), c.unit) << c.id;
    }
}

// The first message repeats product, representation, bitmap and data after one identification and
// grid, so it carries two fields; bands number the fields 1, 2, 3 across messages in file order,
// and each field keeps its own message's discipline.
TEST(GribIndex, IndexesEveryFieldOfAFileInOrder) {
    const Bytes file =
        concat({grib2_message(0, {identification(2024, 5, 1, 0), lat_lon_grid(2, 1),
                                  product_template0({.category = 2,
                                                     .number = 2,
                                                     .surface_type = 103,
                                                     .surface_scaled = 10,
                                                     .forecast = 6}),
                                  simple_representation(2), bitmap(), data_section(Bytes(4)),
                                  product_template0({.category = 2,
                                                     .number = 3,
                                                     .surface_type = 103,
                                                     .surface_scaled = 10,
                                                     .forecast = 6}),
                                  simple_representation(2), bitmap(), data_section(Bytes(4))}),
                grib2_message(10, {identification(2024, 5, 1, 0), lat_lon_grid(2, 1),
                                   product_template0({.category = 0, .number = 3, .forecast = 6}),
                                   simple_representation(2), bitmap(), data_section(Bytes(4))})});
    kiv::grib2::MemorySource source(file);
    auto records = kiv::index_grib_fields(source, kPath);
    ASSERT_TRUE(records.has_value()) << records.error().message();
    ASSERT_EQ(records->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*records)[i].band, i + 1);
        EXPECT_EQ((*records)[i].valid, utc(2024, 5, 1, 6));
    }
    EXPECT_EQ((*records)[1].number, 3);
    EXPECT_EQ((*records)[2].discipline, 10);

    Bytes broken = file;
    // Index 7 is the edition octet of the first indicator section; setting it to 1 makes the whole
    // file refused, not just that message skipped.
    broken[7] = 1;
    kiv::grib2::MemorySource broken_source(broken);
    auto refused = kiv::index_grib_fields(broken_source, kPath);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "cannot parse GRIB2 in run/f006.grib2: message at offset 0 is GRIB edition 1, not 2");

    // An empty source is its own refusal, distinct from a parse failure.
    kiv::grib2::MemorySource empty(std::span<const std::uint8_t>{});
    auto none = kiv::index_grib_fields(empty, kPath);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "no GRIB2 messages in run/f006.grib2");
}

// Truncates so the names reused across tests replace earlier content; the stream closes when the
// function returns, so the bytes are flushed before the caller reads the file.
std::filesystem::path write_temp(const std::string& name, const Bytes& bytes) {
    const auto path = std::filesystem::path(::testing::TempDir()) / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A complete message of one field over a 2-by-1 grid.
Bytes one_field_message(const Bytes& product, const Bytes& ident = identification(2024, 5, 1, 0),
                        std::uint8_t discipline = 0) {
    return grib2_message(discipline, {ident, lat_lon_grid(2, 1), product, simple_representation(2),
                                      bitmap(), data_section(Bytes(4))});
}

std::string quoted(const std::filesystem::path& path) {
    return fmt::format("\"{}\"", path.string());
}

// A forecast at +6 h: 2 m temperature, surface temperature, mean sea level pressure
// by an extra code, a 6-hour precipitation accumulation, composite reflectivity.
Bytes forecast_file() {
    // Bands follow this order: tmp2m 1, tmpsfc 2, prmsl 3, apcp 4, cref 5. The accumulation has
    // forecast 0 but its interval ends at 06:00, so it shares the +6 h valid time.
    return concat(
        {one_field_message(product_template0(
             {.surface_type = 103, .surface_scaled = 2, .time_unit = 1, .forecast = 6})),
         one_field_message(product_template0({.surface_type = 1, .forecast = 6})),
         one_field_message(
             product_template0({.category = 3, .number = 0, .surface_type = 101, .forecast = 6})),
         one_field_message(product_template8(
             {.category = 1, .number = 8, .surface_type = 1, .forecast = 0}, 2024, 5, 1, 6, 1, 6)),
         one_field_message(product_template0(
             {.category = 16, .number = 196, .surface_type = 10, .forecast = 6}))});
}

// The frame follows the order of ids, not of bands: cref first at band 5. Lead 21600 is 6 hours in
// seconds for every field, and each unit is the registry's source_unit for its row.
TEST(GribIndexFile, FindsEveryWantedVariableInTheOrderAsked) {
    const auto path = write_temp("forecast.grib2", forecast_file());
    const std::vector<std::string> ids{"cref", "tmp2m", "prmsl", "tmpsfc", "apcp"};
    auto frame = kiv::inspect_grib_fast(path, ids, {});
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    ASSERT_EQ(frame->size(), ids.size());
    const std::int64_t bands[] = {5, 1, 3, 2, 4};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& [id, record] = (*frame)[i];
        EXPECT_EQ(id, ids[i]);
        EXPECT_EQ(record.variable, ids[i]);
        EXPECT_EQ(record.path, path.string());
        EXPECT_EQ(record.band, bands[i]) << id;
        EXPECT_EQ(record.lead, 21600) << id;
        EXPECT_EQ(record.reference, utc(2024, 5, 1));
        EXPECT_EQ(record.valid, utc(2024, 5, 1, 6));
        EXPECT_EQ(record.unit, kiv::find_variable(id)->source_unit) << id;
    }
}

TEST(GribIndexFile, OptionalAndRepeatedVariables) {
    const auto path = write_temp("forecast.grib2", forecast_file());
    // Neither optional id occurs in the file, so the frame holds tmp2m alone rather than being
    // refused.
    const std::vector<std::string> optional{"gust", "pwat"};
    // Absent optional ids are skipped; present ones are reported.
    auto frame =
        kiv::inspect_grib_fast(path, std::vector<std::string>{"gust", "tmp2m", "pwat"}, optional);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    ASSERT_EQ(frame->size(), 1u);
    EXPECT_EQ((*frame)[0].first, "tmp2m");

    // With no optional list, an absent id is a refusal naming the count found, 0.
    auto missing = kiv::inspect_grib_fast(path, std::vector<std::string>{"gust"}, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "expected exactly one GUST band for gust in " + quoted(path) + ", found 0");

    // Two copies of the five-field file put prmsl at band 3 and band 3 + 5 = 8; duplicates are
    // refused even when the id is optional.
    const auto twice = write_temp("twice.grib2", concat({forecast_file(), forecast_file()}));
    auto repeated = kiv::inspect_grib_fast(twice, std::vector<std::string>{"prmsl"}, optional);
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().message(), "expected exactly one PRMSL band for prmsl in " +
                                              quoted(twice) + ", found 2: band 3 and band 8");

    // An id missing from the registry is refused before the file matters, optional or not.
    auto unknown = kiv::inspect_grib_fast(path, std::vector<std::string>{"thetae9"}, optional);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "unsupported variable: thetae9");
}

TEST(GribIndexFile, RefusesFilesItCannotIndex) {
    const std::vector<std::string> ids{"tmp2m"};
    const auto t2m = [](std::uint8_t unit, std::uint32_t forecast) {
        return product_template0(
            {.surface_type = 103, .surface_scaled = 2, .time_unit = unit, .forecast = forecast});
    };
    struct Case {
        const char* name;
        Bytes file;
        // Holds one {} for the quoted path, filled in by fmt::runtime below.
        std::string error;  // after the quoted path
    };
    const std::vector<Case> cases = {
        {"ninety minutes", one_field_message(t2m(0, 90)),
         "forecast time is not a non-negative whole hour in {}"},
        {"template 4.15", concat({forecast_file(), one_field_message(product_template0({}, 15))}),
         "unsupported GRIB2 product definition template 4.15 in {}"},
        {"month 13", one_field_message(t2m(1, 0), identification(2024, 13, 1, 0)),
         "invalid GRIB2 timestamp in {}: 2024-13-1 0:0:0"},
        {"no messages", {}, "no GRIB2 messages in {}"},
        {"not GRIB", Bytes(40, 'x'), "cannot parse GRIB2 in {}: no GRIB message at offset 0"},
        {"truncated",
         [] {
             Bytes b = forecast_file();
             // Cutting 3 bytes leaves the last message, at offset 756, declaring 183 bytes with
             // only 180 remaining.
             b.resize(b.size() - 3);
             return b;
         }(),
         "cannot parse GRIB2 in {}: message at offset 756 declares 183 bytes but the file holds "
         "180 from there"},
    };
    for (const Case& c : cases) {
        // The same name each time; write_temp's truncation keeps an earlier case's bytes from
        // leaking into the next.
        const auto path = write_temp("refused.grib2", c.file);
        auto frame = kiv::inspect_grib_fast(path, ids, {});
        ASSERT_FALSE(frame.has_value()) << c.name;
        EXPECT_EQ(frame.error().message(), fmt::format(fmt::runtime(c.error), quoted(path)))
            << c.name;
    }
}

TEST(GribIndexFile, RefusesPathsItCannotRead) {
    const std::vector<std::string> ids{"tmp2m"};
    const auto missing = std::filesystem::path(::testing::TempDir()) / "absent.grib2";
    // A missing path and a directory get the same message, so a path must be a regular file to
    // count as existing.
    auto absent = kiv::inspect_grib_fast(missing, ids, {});
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().message(), "GRIB input does not exist: " + quoted(missing));
    const auto directory = std::filesystem::path(::testing::TempDir());
    auto folder = kiv::inspect_grib_fast(directory, ids, {});
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), "GRIB input does not exist: " + quoted(directory));

    // A regular file this process may not open: mode 000 for a user, or a write-only
    // kernel attribute for root, who reads every ordinary file.
    auto locked = write_temp("locked.grib2", forecast_file());
    ::chmod(locked.c_str(), 0);
    // An open that still succeeds after mode 000 means permission bits are not enforced for this
    // process, so another file is needed.
    if (const int fd = ::open(locked.c_str(), O_RDONLY); fd >= 0) {
        ::close(fd);
        locked = "/sys/bus/pci/rescan";
        const int probe = ::open(locked.c_str(), O_RDONLY);
        if (probe >= 0) ::close(probe);
        // Skips rather than fails when no refusing regular file exists, so the test only ever
        // checks a real refusal.
        if (probe >= 0 || !std::filesystem::is_regular_file(locked))
            GTEST_SKIP() << "no regular file here refuses to open";
    }
    auto refused = kiv::inspect_grib_fast(locked, ids, {});
    ASSERT_FALSE(refused.has_value());
    // The operating system's reason text follows the quoted path after a colon.
    EXPECT_EQ(refused.error().message(),
              "cannot read GRIB input " + quoted(locked) + ": Permission denied");
}

}  // namespace
