/*
 * Checks how variable ids are matched against the GRIB band metadata GDAL reports, and how
 * assembled aerosol template values are read. For each id, band_matches returns either an error,
 * when it cannot look the id up, or a match decision. The tests feed it GDAL short names,
 * free-text comments and descriptions, and radar products. assembled_aerosol reads the template
 * values in order and yields an identity with optional size and wavelength limits.
 */
#include "encode/input/band_match.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

// Metadata GDAL's GRIB driver does not write for the files ecCodes can make: other
// producers' free-text levels and descriptions.
BandInfo band(std::string element, std::string short_name, std::string comment,
              std::string description = "") {
    // Only the three GRIB metadata items and the description vary between cases; the band number
    // stays 1.
    BandInfo info;
    info.band = 1;
    info.description = std::move(description);
    info.metadata = {{"GRIB_ELEMENT", std::move(element)},
                     {"GRIB_SHORT_NAME", std::move(short_name)},
                     {"GRIB_COMMENT", std::move(comment)}};
    return info;
}

// An error is thrown rather than read as false, so a refused id fails the test instead of passing
// as a no-match case.
bool matches(std::string_view id, const BandInfo& info) {
    const auto result = band_matches(id, info);
    if (!result) throw std::runtime_error(result.error().message());
    return *result;
}

TEST(BandMatches, HeightLevelsInFreeTextNeedTheWholeNumber) {
    struct Case {
        std::string id;
        BandInfo band;
        bool matches;
    };
    // A level must match as a whole number in its own unit. So 12 m and 110 m miss 2 m and 10 m,
    // and 1850 hPa and "850 hPas" miss 850 hPa, while 85000 Pa matches it. The element must agree
    // too: TMP does not serve dpt2m, and LCDC does not serve hcdc. Matching ignores case, and a
    // wrong reference such as "above sea" fails.
    const Case cases[] = {
        {"tmp2m", band("TMP", "2-M-HTGL", "Temperature [K]"), true},
        {"tmp2m", band("tmp", "2-htgl", "Temperature [K]"), true},
        {"tmp2m", band("TMP", "HAG", "Temperature at 2 m above ground [K]"), true},
        {"tmp2m", band("TMP", "HAG", "Temperature at 2.0 meters above ground [K]"), true},
        {"tmp2m", band("TMP", "HAG", "Temperature at 12 m above ground [K]"), false},
        {"tmp2m", band("TMP", "HAG", "Temperature at 2 m above sea [K]"), false},
        {"dpt2m", band("TMP", "2-HTGL", "Temperature [K]"), false},
        {"ugrd10m", band("UGRD", "X", "", "10 M ABOVE GROUND"), true},
        {"ugrd10m", band("UGRD", "X", "", "110 m above ground"), false},
        {"ugrd80m", band("UGRD", "80-M-HTGL", ""), true},
        {"vgrd100m", band("VGRD", "Y", "100m above ground"), true},
        {"gust", band("GUST", "10-HTGL", "Wind speed (gust) [m/s]"), true},
        {"gust", band("GUST", "X", "gust at 10 m above ground"), true},
        {"gust", band("GUST", "X", "gust at 100 m above ground"), false},
        {"cape", band("CAPE", "X", "", "most unstable parcel"), true},
        {"cape", band("CAPE", "255-0-SPDL", "", "MUDL"), true},
        {"cape", band("CAPE", "180-0-SPDL", "", "pressure layer"), false},
        {"tmpsfc", band("SKINT", "X", "", "SFC=\"Ground or water surface\""), true},
        {"tmpsfc", band("TMP", "0-SFC", "Temperature [C]"), true},
        {"tmpsfc", band("TMP", "2-HTGL", "Temperature [C]"), false},
        {"lcdc", band("LCDC", "X", "", "low cloud layer"), true},
        {"mcdc", band("MCDC", "X", "", "medium cloud layer"), true},
        {"hcdc", band("HCDC", "0-HCY", ""), true},
        {"hcdc", band("LCDC", "0-HCY", ""), false},
        {"tcdc", band("TCDC", "0-SFC", ""), true},
        {"pwat", band("PWAT", "X", "", "Entire atmosphere"), true},
        {"pwat", band("PWAT", "0-SFC", ""), false},
        {"orog", band("Z", "0-SFC", "Geopotential [m2 s-2]"), true},
        {"orog", band("Z", "0-SFC", "Height"), false},
        {"orog", band("HGT", "50000-ISBL", "Geopotential height"), false},
        {"prmsl", band("MSLMA", "X", "", "Mean sea level"), true},
        {"prmsl", band("PRES", "0-SFC", "Pressure [Pa]"), false},
        {"prate_ave", band("PRATE", "X", "", "surface"), true},
        {"tp", band("TP", "X", "", "Surface total precipitation"), true},
        {"tp", band("TPRATE", "0-SFC", "Precipitation rate"), false},
        {"tmp850", band("TMP", "X", "", "Temperature at 850 hPa"), true},
        {"tmp850", band("TMP", "X", "", "level 850[mb]"), true},
        {"tmp850", band("TMP", "X", "", "85000 Pa"), true},
        {"tmp850", band("TMP", "X", "", "1850 hPa"), false},
        {"tmp850", band("TMP", "X", "", "850 hPas"), false},
        // GDAL names isobaric levels in Pa: "850-ISBL" is 8.5 hPa, "1000-ISBL" 10 hPa.
        {"tmp850", band("TMP", "85000-ISBL", ""), true},
        {"tmp850", band("TMP", "850-ISBL", ""), false},
        {"tmp1000", band("TMP", "100000-ISBL", ""), true},
        {"tmp1000", band("TMP", "1000-ISBL", "Temperature [C]", "1000[Pa] ISBL"), false},
        {"hgt500", band("TMP", "50000-ISBL", ""), false},
    };
    for (const Case& c : cases) {
        // On failure, the three metadata items and the description are printed so the failing case
        // can be found.
        EXPECT_EQ(matches(c.id, c.band), c.matches)
            << c.id << " on " << c.band.item("GRIB_ELEMENT").value_or("") << " "
            << c.band.item("GRIB_SHORT_NAME").value_or("") << " "
            << c.band.item("GRIB_COMMENT").value_or("") << c.band.description;
    }
}

TEST(BandMatches, VariablesWithoutAGribRecordAreRefused) {
    const BandInfo any = band("TMP", "2-HTGL", "Temperature [K]");
    struct Case {
        std::string id;
        std::string message;
    };
    // Derived ids get their own message, kept apart from ids the registry does not know, as cat300
    // is beside cat850.
    const Case cases[] = {
        {"ptype", "ptype is derived, not a GRIB record"},
        {"thetae850", "thetae850 is derived, not a GRIB record"},
        {"cat300", "cat300 is derived, not a GRIB record"},
        {"cat850", "unsupported variable: cat850"},
        {"clw1000", "unsupported variable: clw1000"},
        {"apcp", "unsupported variable: apcp"},
        {"tmp2", "unsupported variable: tmp2"},
    };
    for (const Case& c : cases) {
        const auto result = band_matches(c.id, any);
        ASSERT_FALSE(result) << c.id;
        EXPECT_EQ(result.error().message(), c.message);
    }
}

// The level comes from the short name "1000-GPML", which serves refl1000 but not refl500. It does
// so only while GRIB_DISCIPLINE reads 209 exactly.
TEST(BandMatches, RadarProductsWithoutTemplateValuesFallBackToTheShortName) {
    BandInfo refl = band("MergedReflectivityQC", "1000-GPML", "");
    refl.metadata["GRIB_DISCIPLINE"] = "209";
    EXPECT_TRUE(matches("refl1000", refl));
    EXPECT_FALSE(matches("refl500", refl));
    refl.metadata["GRIB_DISCIPLINE"] = "209(Local)";
    EXPECT_FALSE(matches("refl1000", refl)) << "the discipline must read exactly 209";

    // The composite element serves cref, which names no level.
    BandInfo composite = band("MergedReflectivityQCComposite", "500-GPML", "");
    composite.metadata["GRIB_DISCIPLINE"] = "209";
    EXPECT_TRUE(matches("cref", composite));
}

// The first vector has a size interval of type 0 whose second limit holds the missing scaled
// value, so only first_size is set. Its wavelength interval is of type 7, with both limits read as
// scale and value pairs.
TEST(AssembledAerosol, SizesAndWavelengthsArePresentOnlyWithAnIntervalType) {
    // Template 4.48: category, number, type, size interval (type, two limits),
    // wavelength interval (type, two limits); a missing scaled value is an absent limit.
    const std::vector<std::int64_t> with_both{20,         102, 62001, 0,   6, 20, 0,
                                              4294967295, 7,   9,     545, 9, 565};
    const auto identity = assembled_aerosol(with_both);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->aerosol_type, 62001);
    EXPECT_EQ(identity->first_size, (ScaledLimit{6, 20}));
    EXPECT_EQ(identity->second_size, std::nullopt);
    EXPECT_EQ(identity->second_wavelength, (ScaledLimit{9, 565}));

    // With both interval types at 255, the filled limits after them are ignored, leaving only the
    // aerosol type.
    const std::vector<std::int64_t> no_intervals{13, 192, 62000, 255, 6, 10, 0,
                                                 0,  255, 9,     545, 9, 565};
    const auto bare = assembled_aerosol(no_intervals);
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (AerosolIdentity{.aerosol_type = 62000}));

    // Twelve values are one short of the template and are refused.
    EXPECT_FALSE(assembled_aerosol(std::vector<std::int64_t>(12, 0)));
    std::vector<std::int64_t> wide_type = with_both;
    wide_type[2] = 70000;
    EXPECT_FALSE(assembled_aerosol(wide_type));
}

}  // namespace
}  // namespace kiv
