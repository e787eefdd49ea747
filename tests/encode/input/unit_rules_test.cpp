/*
 * Checks the rules that turn a producer's unit string into the expression applied to a variable's
 * raster, or into a refusal. Temperature spellings reduce to K, C or F. compact_unit gives the
 * spacing-free form that unit comparisons use. raster_expression picks a rule by variable id and
 * returns either an expression over A or a message naming the unit as it was passed. Each table
 * pairs an input with its exact expected output, so a changed rule shows up as the failing row.
 * The last test checks that every GRIB-described registry row is accepted in its own source unit.
 */
#include "encode/input/unit_rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "encode/catalog/variables.hpp"

namespace kiv {
namespace {

// Spacing, brackets, parentheses and letter case around a unit are ignored, so " kelvin " and
// "[K]" both give K.
TEST(NormalizeUnit, TemperatureSpellingsOfProducers) {
    struct Case {
        std::string unit;
        std::string normal;
    };
    const Case accepted[] = {
        {"[K]", "K"},
        {"K", "K"},
        {" kelvin ", "K"},
        {"C", "C"},
        {"[C]", "C"},
        {"degC", "C"},
        {"°C", "C"},
        {"degrees Celsius", "C"},
        {"(Degree Celsius)", "C"},
        {"Fahrenheit", "F"},
        {"degF", "F"},
    };
    for (const Case& c : accepted) {
        const auto normal = normalize_unit(c.unit);
        ASSERT_TRUE(normal) << c.unit << ": " << normal.error().message();
        EXPECT_EQ(*normal, c.normal) << c.unit;
    }
    // Each spelling is refused as a whole: "degC" is accepted but "deg C" is not, and the message
    // repeats the unit exactly as passed.
    for (const std::string unit : {"deg C", "deg F", "kelvins", "Celsius degrees x", "m"}) {
        const auto normal = normalize_unit(unit);
        ASSERT_FALSE(normal) << unit;
        EXPECT_EQ(normal.error().message(), "unsupported temperature unit: " + unit);
    }
    // An empty unit is reported as <missing>, while "[]", which is empty once its brackets are
    // dropped, is still reported as written.
    EXPECT_EQ(normalize_unit("").error().message(), "unsupported temperature unit: <missing>");
    EXPECT_EQ(normalize_unit("[]").error().message(), "unsupported temperature unit: []");
}

// Only squares become powers: "²" turns into "^2", but "µg/m³" comes back unchanged, and " [W/m²]
// " is also lowercased to "w/m^2".
TEST(CompactUnit, DropsSpacingStarsAndBracketsAndSpellsSquaresAsPowers) {
    EXPECT_EQ(compact_unit("kg m**-2 s**-1"), "kgm-2s-1");
    EXPECT_EQ(compact_unit("kg/(m^2 s)"), "kg/m^2s");
    EXPECT_EQ(compact_unit(" [W/m²] "), "w/m^2");
    EXPECT_EQ(compact_unit("µg/m³"), "µg/m³");
    EXPECT_EQ(compact_unit(""), "");

    // An accumulation counts as millimetres either when written "mm" or when written as kilograms
    // per square metre, whatever the spacing, brackets or power notation.
    for (const char* unit :
         {"mm", "kg/m2", "kg m-2", "[kg/(m^2)]", "kg m^-2", "kg/m²", "kg/(m^2 s)"}) {
        EXPECT_TRUE(precipitation_accumulation_is_mm(unit)) << unit;
    }
    // A bare length, a bare mass, a rate such as "mm/h", "-" and the empty string are all refused.
    for (const char* unit : {"m", "", "-", "kg", "mm/h"}) {
        EXPECT_FALSE(precipitation_accumulation_is_mm(unit)) << unit;
    }
}

// Every row of the expression table: an accepted unit and its expression, and a
// refused unit and its message.
TEST(RasterExpression, AcceptedUnitsAndTheirExpressions) {
    struct Case {
        std::string id;
        std::string unit;
        std::string expression;
    };
    // The id chooses the rule, so one unit can give different expressions: "kg/(m^2 s)" is A*3600
    // for prate (0.002 becomes 7.2, within the 0..50 clamp) but plain A for prate_ave. Other
    // worked cases: a tmp2m value of 300 K gives 300-273.15 = 26.85; a tmp850 value of 50 F gives
    // (50-32)*5/9 = 10; vis 8000 m gives 8; prmsl 101325 Pa gives 1013.25; spfh850 0.012 kg/kg
    // gives 12.
    const Case cases[] = {
        {"tp", "", "A"},
        {"tp", "[M]", "A"},
        {"tp", "kg/(m^2)", "A"},
        {"icec", "Proportion", "maximum(0,minimum(100,A*100))"},
        {"icec", "", "maximum(0,minimum(100,A*100))"},
        {"cref", "dBZ", "maximum(0,minimum(80,A))"},
        {"cref", "[dB]", "maximum(0,minimum(80,A))"},
        {"refl19000", "dBZ", "maximum(0,minimum(80,A))"},
        {"prate", "mm/hr", "maximum(0,minimum(50,A))"},
        {"prate", "kg/(m^2 s)", "maximum(0,minimum(50,A*3600))"},
        {"prate", "kg m**-2 s**-1", "maximum(0,minimum(50,A*3600))"},
        {"prate_ave", "kg/(m^2 s)", "A"},
        {"tmp2m", "K", "maximum(-60,minimum(50,A-273.15))"},
        {"tmp2m", "C", "maximum(-60,minimum(50,A))"},
        {"tmp850", "F", "maximum(-60,minimum(50,(A-32)*5/9))"},
        {"dpt2m", "C", "maximum(-70,minimum(40,A))"},
        {"aptmp2m", "C", "maximum(-90,minimum(60,A))"},
        {"tmpsfc", "[K]", "maximum(-60,minimum(67,A-273.15))"},
        {"tsoil3", "C", "maximum(-61,minimum(66,A))"},
        {"dswrf", "W/(m^2)", "maximum(0,minimum(1270,A))"},
        {"icetk", "m", "maximum(0,minimum(5.08,A))"},
        {"swhgt", "metres", "maximum(0,minimum(25.4,A))"},
        {"perpw", "s", "maximum(0,minimum(25.4,A))"},
        {"wvdir", "Degree true", "A"},
        {"soilw2", "Fraction", "maximum(-0.01,minimum(1,A))"},
        {"soilw2", "m^3/m^3", "maximum(-0.01,minimum(1,A))"},
        {"soilw2", "m³/m³", "maximum(-0.01,minimum(1,A))"},
        {"ugrd10m", "m/s", "maximum(-64,minimum(64,A))"},
        {"vgrd250", "m s**-1", "maximum(-64,minimum(64,A))"},
        {"vis", "m", "A/1000"},
        {"cin", "J/kg", "maximum(-1016,minimum(0,A))"},
        {"cape", "J kg**-1", "maximum(0,minimum(6350,A))"},
        {"gust", "m/s", "maximum(0,minimum(127,A))"},
        {"tcdc", "%", "maximum(0,minimum(100,A))"},
        {"lcdc", "[0-1]", "maximum(0,minimum(100,A*100))"},
        {"pwat", "kg/(m^2)", "maximum(0,minimum(127,A))"},
        {"hpbl", "m", "maximum(0,minimum(5080,A))"},
        {"crain", "0=no; 1=yes", "maximum(0,minimum(1,A))"},
        {"csnow", "Code table 4.222", "maximum(0,minimum(1,A))"},
        {"ptype", "", "maximum(0,minimum(8,A))"},
        {"ptype", "code table (4.201)", "maximum(0,minimum(8,A))"},
        {"prmsl", "[Pa]", "A/100"},
        {"orog", "gpm", "A"},
        {"orog", "(m^2)/(s^2)", "A"},
        {"aodbc", "Numeric", "maximum(0,minimum(5,A))"},
        {"pm25", "10^-6g/m^3", "maximum(0,minimum(1000,A))"},
        {"pm10dust", "µg/m³", "maximum(0,minimum(2000,A))"},
        {"rh500", "%", "maximum(0,minimum(100,A))"},
        {"hgt500", "gpm", "A"},
        {"spfh850", "kg/kg", "A*1000"},
        {"vvel700", "Pa/s", "maximum(-6.35,minimum(6.35,A))"},
    };
    // ASSERT stops at the first refused row, while EXPECT_EQ lets every mismatched expression in
    // the table be reported.
    for (const Case& c : cases) {
        const auto expression = raster_expression(c.id, c.unit);
        ASSERT_TRUE(expression) << c.id << " " << c.unit << ": " << expression.error().message();
        EXPECT_EQ(*expression, c.expression) << c.id << " " << c.unit;
    }
}

TEST(RasterExpression, RefusedUnitsNameTheUnitAsPassed) {
    struct Case {
        std::string id;
        std::string unit;
        std::string message;
    };
    // Level-suffixed ids such as refl500 and tmp1000 share their family's rule and message. Ids
    // with no rule are refused as "unsupported variable" whatever the unit. Pressure is matched
    // with case taken into account: "[Pa]" is accepted above but "pa" is refused here.
    const Case cases[] = {
        {"tp", "cm", "unsupported precipitation accumulation unit: cm"},
        {"icec", "%", "unsupported sea ice cover unit: %"},
        {"cref", "mm", "unsupported reflectivity unit: mm"},
        {"refl500", "", "unsupported reflectivity unit: <missing>"},
        {"prate", "mm/s", "unsupported precipitation rate unit: mm/s"},
        {"prate_ave", "mm/hr", "unsupported precipitation rate unit: mm/hr"},
        {"tmp2m", "deg C", "unsupported temperature unit: deg C"},
        {"tmp1000", "", "unsupported temperature unit: <missing>"},
        {"dswrf", "J/m2", "unsupported radiative flux unit: J/m2"},
        {"icetk", "cm", "unsupported sea ice thickness unit: cm"},
        {"wvhgt", "ft", "unsupported wave height unit: ft"},
        {"swper", "min", "unsupported wave period unit: min"},
        {"dirpw", "rad", "unsupported wave direction unit: rad"},
        {"soilw4", "kg/m3", "unsupported soil moisture unit: kg/m3"},
        {"vgrd100m", "knots", "unsupported wind component unit: knots"},
        {"vis", "km", "unsupported visibility unit: km"},
        {"cin", "J", "unsupported convective inhibition unit: J"},
        {"cape", "", "unsupported CAPE unit: <missing>"},
        {"gust", "km/h", "unsupported wind gust unit: km/h"},
        {"hcdc", "percent", "unsupported cloud cover unit: percent"},
        {"pwat", "m", "unsupported precipitable water unit: m"},
        {"hpbl", "km", "unsupported boundary layer height unit: km"},
        {"cicep", "code table 4.201", "unsupported categorical unit: code table 4.201"},
        {"ptype", "4.222", "unsupported precipitation type unit: 4.222"},
        {"prmsl", "pa", "unsupported pressure unit: pa"},
        {"prmsl", "hPa", "unsupported pressure unit: hPa"},
        {"orog", "km", "unsupported orography unit: km"},
        {"aod", "m", "unsupported aerosol optical depth unit: m"},
        {"pm10", "kg/m3", "unsupported particulate matter unit: kg/m3"},
        {"rh850", "1", "unsupported relative humidity unit: 1"},
        {"hgt850", "km", "unsupported geopotential height unit: km"},
        {"spfh500", "g/kg", "unsupported specific humidity unit: g/kg"},
        {"vvel500", "m/s", "unsupported vertical velocity unit: m/s"},
        {"thetae850", "K", "unsupported variable: thetae850"},
        {"uqflx850", "", "unsupported variable: uqflx850"},
        {"clw1000", "g/kg", "unsupported variable: clw1000"},
        {"nope", "m", "unsupported variable: nope"},
    };
    for (const Case& c : cases) {
        const auto expression = raster_expression(c.id, c.unit);
        // gtest evaluates the streamed text only when the assertion fails, and that happens only
        // when expression holds a value, so *expression is never read from an error.
        ASSERT_FALSE(expression) << c.id << " " << c.unit << " gave " << *expression;
        EXPECT_EQ(expression.error().message(), c.message);
    }
}

TEST(RasterExpression, EveryRegistrySourceUnitIsAccepted) {
    // A file in a variable's own source unit must never be refused. (apcp is read from
    // series inputs only and has no GRIB expression.)
    for (const VariableSpec& row : variable_registry()) {
        // A row with no GRIB element has no raster rule to check.
        if (row.element.empty() || row.id == "apcp") continue;
        const auto expression = raster_expression(row.id, row.source_unit);
        // EXPECT rather than ASSERT, so every registry row with a refused source unit is listed in
        // a single run.
        EXPECT_TRUE(expression) << row.id << " " << row.source_unit << ": "
                                << expression.error().message();
    }
}

}  // namespace
}  // namespace kiv
