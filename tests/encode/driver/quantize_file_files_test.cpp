// The per-frame quantizer over real files written by ecCodes and netCDF4, read
// through GDAL; expectations come from GDAL's own reads of the same bands.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encode/catalog/codebooks.hpp"
#include "encode/driver/parallel.hpp"
#include "encode/driver/quantize_file.hpp"
#include "encode/input/fixture_files.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/gribpng.hpp"
#include "encode/input/inspect.hpp"
#include "encode/input/projection_wkt.hpp"
#include "encode/model/reproject.hpp"
#include "encode/output/atomic_file.hpp"
#include "support/regular_grid.hpp"

namespace kiv {
namespace {

// Resolved once, before any test runs, and shared by every quantize_file call made through run and
// by the direct calls.
const CodebookSet kBalanced = CodebookSet::resolve("balanced").value();

using testing::fixture;

using Grids = std::vector<std::pair<std::string, GridInfo>>;

// A regular grid of the given size, used as each variable's target grid wherever a test reads an
// unprojected raster.
GridInfo plain_grid(std::uint64_t width, std::uint64_t height) {
    return testing::regular_grid(width, height, 0, 0, 1, -1);
}

// Builds one frame entry whose record names the same id as its variable. The lead is kept in
// seconds, so the default of 6 hours becomes 21600.
FrameEntry entry(std::string id, const std::string& path, std::int64_t band, std::string unit,
                 std::int64_t lead_hours = 6) {
    SourceFrame record;
    record.path = path;
    record.variable = id;
    record.unit = std::move(unit);
    record.band = band;
    record.lead = lead_hours * 3600;
    return {std::move(id), std::move(record)};
}

// Reads a band as doubles through Dataset; these reads are the reference that each expected code
// is computed from.
std::vector<double> gdal_band(const std::string& path, std::size_t band) {
    auto dataset = Dataset::open(path);
    EXPECT_TRUE(dataset) << dataset.error().message();
    auto values = dataset->read_band_f64(band);
    EXPECT_TRUE(values) << values.error().message();
    return *values;
}

// Computes the expected codes by quantizing values with the balanced codebook for id, giving one
// byte per value.
std::vector<std::uint8_t> codes_of(std::string_view id, std::span<const double> values) {
    auto book = codebook("balanced", id);
    EXPECT_TRUE(book) << book.error().message();
    std::vector<std::uint8_t> codes(values.size());
    EXPECT_TRUE(book->quantize(values, codes));
    return codes;
}

// Holds the arguments of one quantize_file call, with defaults: a plain source, no predecessor, no
// slot, nothing dropped, and 6-hour buckets. frame and grids are references, so a Call must not
// outlive the objects it was built from.
struct Call {
    const Frame& frame;
    const Grids& grids;
    PlaneSources sources = PlaneSource{};
    std::optional<Predecessor> predecessor = std::nullopt;
    std::shared_ptr<PlaneSlot> slot = nullptr;
    std::vector<std::string> dropped = {};
    std::uint64_t bucket_hours = 6;
};

// Completes the build description with kBalanced and passes the predecessor and slot through
// unchanged.
EncodeResult<QuantizedFrame> run(const Call& call) {
    const FrameQuantization build{.grids = call.grids,
                                  .codebooks = kBalanced,
                                  .sources = call.sources,
                                  .bucket_hours = call.bucket_hours,
                                  .dropped = call.dropped};
    return quantize_file(call.frame, build, call.predecessor, call.slot);
}

// Four entries spread over two files, with rh500 dropped, must give three code planes in entry
// order (prmsl, tmp2m, icetk), whatever the band numbers are.
TEST(QuantizeFile, ReadsEveryVariableOfAFrameAcrossFilesInEntryOrder) {
    const std::string regular = fixture("quantfile_regular.grib2").string();
    const std::string second = fixture("quantfile_second.grib2").string();
    const Frame frame{entry("prmsl", regular, 2, "Pa"), entry("rh500", second, 1, "%"),
                      entry("tmp2m", regular, 1, "C"), entry("icetk", regular, 3, "m")};
    const Grids grids{{"prmsl", plain_grid(4, 3)},
                      {"rh500", plain_grid(4, 3)},
                      {"tmp2m", plain_grid(4, 3)},
                      {"icetk", plain_grid(4, 3)}};
    auto result = run({.frame = frame, .grids = grids, .dropped = {"rh500"}});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->lead, 6 * 3600);
    ASSERT_EQ(result->codes.size(), 3u);

    std::vector<double> pressure = gdal_band(regular, 2);
    // The reference pressures are GDAL's Pa values divided by 100, that is hPa: 101325 becomes
    // 1013.25.
    for (double& v : pressure) v /= 100;
    // GDAL's GRIB driver reports 2 m temperatures in Celsius.
    const std::vector<double> temperature = gdal_band(regular, 1);
    // The file holds 280 K at the first point, which GDAL gives as 6.85 °C.
    EXPECT_NEAR(temperature[0], 280 - 273.15, 1e-3);
    // The registry's 9999 for sea ice becomes the low end of its range.
    std::vector<double> ice = gdal_band(regular, 3);
    EXPECT_EQ(ice[5], 9999);
    // The expected plane replaces the value at index 5 with 0 before it is quantized.
    ice[5] = 0;

    EXPECT_EQ(result->codes[0].first, "prmsl");
    EXPECT_EQ(result->codes[0].second, codes_of("prmsl", pressure));
    EXPECT_EQ(result->codes[1].first, "tmp2m");
    EXPECT_EQ(result->codes[1].second, codes_of("tmp2m", temperature));
    EXPECT_EQ(result->codes[2].first, "icetk");
    EXPECT_EQ(result->codes[2].second, codes_of("icetk", ice));
    ASSERT_EQ(result->stats.size(), 3u);
    EXPECT_EQ(result->stats[2].id, "icetk");
    // Only the prmsl plane is checked for clamping, and none of its values may be clamped.
    EXPECT_EQ(result->stats[0].clamped, 0u);
}

// GDAL labels a soil temperature Celsius but reads it in kelvin, as the file
// holds it: the plane is converted all the same.
TEST(QuantizeFile, SoilTemperaturesAreReadInKelvinWhateverGdalLabelsThem) {
    const std::string regular = fixture("quantfile_regular.grib2").string();
    // Inspecting the file finds tsoil1 at band 4 with unit K; this record, not a hand-built entry,
    // drives the frame.
    const auto found = inspect_grib_multi(regular, std::vector<std::string>{"tsoil1"}, {});
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    const SourceFrame& record = found->front().second;
    EXPECT_EQ(record.band, 4);
    EXPECT_EQ(record.unit, "K");
    std::vector<double> kelvin = gdal_band(regular, 4);
    EXPECT_EQ(kelvin[0], 280);

    const Frame frame{{"tsoil1", record}};
    const Grids grids{{"tsoil1", plain_grid(4, 3)}};
    auto result = run({.frame = frame, .grids = grids});
    ASSERT_TRUE(result) << result.error().message();
    // 280 K becomes 6.85, the value the codebook must be given.
    for (double& v : kelvin) v -= 273.15;
    ASSERT_EQ(result->codes.size(), 1u);
    EXPECT_EQ(result->codes[0].second, codes_of("tsoil1", kelvin));
    EXPECT_EQ(result->stats[0].clamped, 0u);
}

// tmp500 and spfh500 are read, and thetae500 is derived from them. spfh500 is dropped, so the
// output holds the kept input first and the derived scalar after it.
TEST(QuantizeFile, DerivesFromThePlanesAndDropsTheInputsOnlyNeededForThat) {
    const std::string regular = fixture("quantfile_regular.grib2").string();
    const std::string second = fixture("quantfile_second.grib2").string();
    const Frame frame{entry("tmp500", regular, 1, "C"), entry("spfh500", second, 2, "kg/kg")};
    const Grids grids{{"tmp500", plain_grid(4, 3)}, {"spfh500", plain_grid(4, 3)}};
    const std::vector<std::string> dropped{"spfh500"};
    const std::vector<std::string> scalars{"thetae500"};
    const PlaneSources plain = PlaneSource{};
    auto result = quantize_file(frame, {.grids = grids,
                                        .codebooks = kBalanced,
                                        .sources = plain,
                                        .bucket_hours = 6,
                                        .dropped = dropped,
                                        .derived_scalars = scalars});
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->codes.size(), 2u);
    EXPECT_EQ(result->codes[0].first, "tmp500");
    EXPECT_EQ(result->codes[1].first, "thetae500");
    ASSERT_EQ(result->stats.size(), 2u);
    EXPECT_EQ(result->stats[1].id, "thetae500");

    const std::vector<double> temperature = gdal_band(regular, 1);
    std::vector<double> humidity = gdal_band(second, 2);
    // The humidity goes from kg/kg to g/kg before derive_theta_e, for example 0.005 becomes 5.
    for (double& q : humidity) q *= 1000;
    EXPECT_EQ(result->codes[1].second,
              codes_of("thetae500", derive_theta_e(temperature, humidity, 500)));

    // The second call asks for thetae850, whose planes this frame does not hold, and must fail
    // with a message that names the missing plane.
    const std::vector<std::string> elsewhere{"thetae850"};
    auto missing = quantize_file(frame, {.grids = grids,
                                         .codebooks = kBalanced,
                                         .sources = plain,
                                         .bucket_hours = 6,
                                         .derived_scalars = elsewhere});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("missing "));
    EXPECT_TRUE(missing.error().message().ends_with(" plane for thetae850"));
}

// Band 2 holds band 1's values simple-packed, so once the two reference reads agree, GDAL's PNG
// decoding serves as the reference in every mode.
TEST(QuantizeFile, PngPackedFieldsMatchGdalInEveryDecoderMode) {
    const std::string path = fixture("quantfile_png.grib2").string();
    const Frame frame{entry("prmsl", path, 1, "Pa"), entry("tmp2m", path, 3, "C")};
    const Grids grids{{"prmsl", plain_grid(36, 19)}, {"tmp2m", plain_grid(36, 19)}};
    std::vector<double> pressure = gdal_band(path, 1);
    for (double& v : pressure) v /= 100;
    // The same values simple-packed: the PNG field decodes to them.
    std::vector<double> simple = gdal_band(path, 2);
    for (double& v : simple) v /= 100;
    EXPECT_EQ(codes_of("prmsl", pressure), codes_of("prmsl", simple));
    // GDAL converts this temperature to Celsius; the native decoder would give Kelvin.
    const std::vector<double> celsius = gdal_band(path, 3);

    for (const PngMode mode :
         {PngMode::undecided, PngMode::fused, PngMode::separate, PngMode::gdal}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // The decoder mode is global state; each pass forces it before the run, and the test
        // checks it again after the run.
        settle(mode);
        auto result = run({.frame = frame, .grids = grids});
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->codes[0].second, codes_of("prmsl", pressure));
        EXPECT_EQ(result->codes[1].second, codes_of("tmp2m", celsius));
        // Starting undecided, a run on a clean real field must never settle on gdal.
        if (mode == PngMode::undecided) {
            // Calibration on a real field settles on a native arithmetic (or keeps trying).
            EXPECT_NE(png_mode(), PngMode::gdal);
        } else {
            EXPECT_EQ(png_mode(), mode);
        }
    }
    // Puts the global mode back to undecided, so the tests that follow start from the same state.
    settle(PngMode::undecided);
}

// A 1440 by 9 PNG-packed field; the reference is GDAL's read in hPa.
TEST(QuantizeFile, CalibrationOnAGlobalGridFromZeroSettlesNative) {
    // GDAL presents this 0-360° grid from the antimeridian; the native decoder must agree
    // with that order for the calibration to let it take over.
    const std::string path = fixture("roll_quarter.grib2").string();
    const Frame frame{entry("prmsl", path, 1, "Pa")};
    const Grids grids{{"prmsl", plain_grid(1440, 9)}};
    std::vector<double> pressure = gdal_band(path, 1);
    for (double& v : pressure) v /= 100;
    settle(PngMode::undecided);
    // Two calls from undecided must both give GDAL's codes, and both must leave the mode at
    // separate.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);  // the second call decodes natively
        auto result = run({.frame = frame, .grids = grids});
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->codes[0].second, codes_of("prmsl", pressure));
        EXPECT_EQ(png_mode(), PngMode::separate);
    }
    settle(PngMode::undecided);
}

// Simple- and complex-packed bands (tests/fixtures/grid_packing_fixtures.py) give GDAL's
// codes whichever way they are read, and calibrating on them settles the grid point
// decoders on a native arithmetic without touching the PNG decoder's mode.
TEST(QuantizeFile, GridPointFieldsMatchGdalInEveryDecoderMode) {
    const std::string path = fixture("packed_complex.grib2").string();
    // Complex packing under a bitmap, second-order spatial differencing, first order
    // under a bitmap with rows stored south first.
    const Frame frame{entry("gust", path, 2, "m/s"), entry("ugrd10m", path, 4, "m/s"),
                      entry("vgrd10m", path, 7, "m/s")};
    const Grids grids{{"gust", plain_grid(23, 13)},
                      {"ugrd10m", plain_grid(23, 13)},
                      {"vgrd10m", plain_grid(23, 13)}};
    // Expected codes for one band, computed from GDAL's own read of it.
    const auto expected = [&](std::string_view id, std::size_t band) {
        return codes_of(id, gdal_band(path, band));
    };
    settle(PngMode::undecided);
    for (const PngMode mode :
         {PngMode::undecided, PngMode::fused, PngMode::separate, PngMode::gdal}) {
        SCOPED_TRACE(static_cast<int>(mode));
        settle(mode, Decoder::grid);
        auto result = run({.frame = frame, .grids = grids});
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->codes[0].second, expected("gust", 2));
        EXPECT_EQ(result->codes[1].second, expected("ugrd10m", 4));
        EXPECT_EQ(result->codes[2].second, expected("vgrd10m", 7));
        // Both arithmetics reproduce these fields: calibration settles the separate one.
        EXPECT_EQ(png_mode(Decoder::grid), mode == PngMode::undecided ? PngMode::separate : mode);
        EXPECT_EQ(png_mode(), PngMode::undecided);
    }
    settle(PngMode::undecided, Decoder::grid);
}

// A damaged PNG-packed field (tests/fixtures/png_damage_fixtures.py), which GDAL reads
// as a constant plane without an error, fails its frame in every decoder mode, and
// leaves an undecided mode undecided: a damaged field calibrates nothing.
TEST(QuantizeFile, ADamagedPngFieldFailsItsFrameInEveryDecoderMode) {
    // Each damage has its own fixture and the exact reason it must produce. The frame's error
    // wraps that reason with the band, the variable and the quoted path.
    const std::pair<const char*, const char*> damages[] = {
        {"signature", "GRIB2 PNG field: no PNG signature"},
        {"chunk_crc", "GRIB2 PNG field: bad CRC in the chunk at byte 33"},
        {"row_filter", "GRIB2 PNG field: unknown row filter 5"},
        {"cut_idat", "GRIB2 PNG field: inflate failed: invalid or corrupt zlib stream"},
        {"image_row_short", "GRIB2 PNG field: inflated size does not match the image"},
        {"header_row_short",
         "GRIB2 PNG field: image of 36x18 pixels of 16 bits cannot hold 684 values of 16 bits"},
        {"bit_depth",
         "GRIB2 PNG field: image of 36x19 pixels of 8 bits cannot hold 684 values of 16 bits"},
    };
    const Grids grids{{"prmsl", plain_grid(36, 19)}};
    for (const auto& [damage, reason] : damages) {
        const std::string path =
            fixture(std::string("png_damage/") + damage + "/gfs.t00z.pgrb2.0p25.f002.grib2")
                .string();
        const Frame frame{entry("prmsl", path, 2, "Pa")};
        for (const PngMode mode :
             {PngMode::undecided, PngMode::fused, PngMode::separate, PngMode::gdal}) {
            SCOPED_TRACE(std::string(damage) + " in mode " + std::to_string(int(mode)));
            settle(mode);
            auto result = run({.frame = frame, .grids = grids});
            ASSERT_FALSE(result);
            EXPECT_EQ(
                result.error().message(),
                fmt::format("cannot decode band 2 (prmsl) of {}: {}", kiv::quoted(path), reason));
            // A failed frame leaves the mode as it was forced, so an undecided mode stays
            // undecided.
            EXPECT_EQ(png_mode(), mode);
        }
    }
    settle(PngMode::undecided);
}

// A PNG-packed field under a bitmap is decoded by GDAL alone; its image is decoded
// natively all the same, to judge it.
TEST(QuantizeFile, ADamagedPngFieldThatOnlyGdalDecodesFailsItsFrame) {
    // The clean fixture has an empty reason and must decode; each of the others must fail with its
    // reason.
    const std::pair<const char*, const char*> damages[] = {
        {"clean", ""},
        {"signature", "GRIB2 PNG field: no PNG signature"},
        {"chunk_crc", "GRIB2 PNG field: bad CRC in the chunk at byte 33"},
        {"row_filter", "GRIB2 PNG field: unknown row filter 5"},
        {"cut_idat", "GRIB2 PNG field: inflate failed: invalid or corrupt zlib stream"},
        {"image_row_short", "GRIB2 PNG field: inflated size does not match the image"},
        {"header_row_short",
         "GRIB2 PNG field: image of 586x0 pixels of 16 bits cannot hold 586 values of 16 bits"},
        {"bit_depth",
         "GRIB2 PNG field: image of 586x1 pixels of 8 bits cannot hold 586 values of 16 bits"},
    };
    // Every fixture is read against a 36 by 19 grid of 684 points.
    const Grids grids{{"prmsl", plain_grid(36, 19)}};
    for (const auto& [damage, reason] : damages) {
        SCOPED_TRACE(damage);
        const std::string path =
            fixture(std::string("png_damage/under_bitmap/") + damage + ".grib2").string();
        const Frame frame{entry("prmsl", path, 1, "Pa")};
        auto result = run({.frame = frame, .grids = grids});
        // An empty reason marks the clean fixture.
        if (*reason == '\0') {
            ASSERT_TRUE(result) << result.error().message();
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  fmt::format("cannot decode band 1 (prmsl) of {}: {}", kiv::quoted(path), reason));
    }
}

// Band 1 fits the 36 by 19 grid of 684 points. Band 2's 703 points exceed it, and the error must
// come from the size check, before GDAL reads the band.
TEST(QuantizeFile, AFieldLargerThanTheFirstFilesGridIsRefusedBeforeGdalReadsIt) {
    const std::string path = fixture("bounds_wider.grib2").string();
    const Grids grids{{"prmsl", plain_grid(36, 19)}};
    const Frame narrow_band{entry("prmsl", path, 1, "Pa")};
    const Frame wide_band{entry("prmsl", path, 2, "Pa")};
    auto first = run({.frame = narrow_band, .grids = grids});
    ASSERT_TRUE(first) << first.error().message();
    auto wider = run({.frame = wide_band, .grids = grids});
    ASSERT_FALSE(wider);
    EXPECT_EQ(wider.error().message(),
              fmt::format("cannot decode band 2 (prmsl) of {}: grid of 703 points is larger than "
                          "the 36x19 grid of the first file",
                          kiv::quoted(path)));
}

TEST(QuantizeFile, ResamplesALambertConformalRaster) {
    const std::string path = fixture("quantfile_lambert.grib2").string();
    auto dataset = Dataset::open(path);
    ASSERT_TRUE(dataset) << dataset.error().message();
    auto geotransform = dataset->geo_transform();
    ASSERT_TRUE(geotransform);
    // raster_projection yields an optional inside its result, so a projection that parses can
    // still be empty; this test needs one.
    auto cone = raster_projection(dataset->projection_wkt());
    ASSERT_TRUE(cone) << cone.error().message();
    ASSERT_TRUE(cone->has_value());
    const RasterGeometry raster{*geotransform, dataset->width(), dataset->height()};
    // The target grid comes from the dataset's geotransform, size and cone projection, with 0.03
    // passed as the last argument.
    auto grid = projected_grid(**cone, raster, 0.03);
    ASSERT_TRUE(grid) << grid.error().message();

    const Frame frame{entry("tmp2m", path, 1, "C")};
    const Grids grids{{"tmp2m", *grid}};
    auto result = run({.frame = frame, .grids = grids});
    ASSERT_TRUE(result) << result.error().message();
    // The expected plane is the grid's own resampler applied to GDAL's read, so both sides
    // resample the same way.
    auto resampled = grid->resampler->apply(gdal_band(path, 1));
    ASSERT_TRUE(resampled);
    // The output has one code per point of the target grid, not of the source raster.
    ASSERT_EQ(result->codes[0].second.size(), grid->width * grid->height);
    EXPECT_EQ(result->codes[0].second, codes_of("tmp2m", *resampled));
}

TEST(QuantizeFile, NetcdfBandsAreScaledAndCleaned) {
    const std::string path = testing::netcdf_variable("packed.nc", "p");
    const Frame frame{entry("rh500", path, 1, "%")};
    const Grids grids{{"rh500", plain_grid(3, 2)}};
    // The source applies the scale, and gives missing already scaled: raw -999 becomes 10 + 0.5 ×
    // -999 = -489.5, which is replaced by the fill of 0.
    PlaneSource source;
    source.apply_scale = true;
    source.missing = {10.0 + 0.5 * -999};
    source.fill = 0;
    auto result = run({.frame = frame, .grids = grids, .sources = source});
    ASSERT_TRUE(result) << result.error().message();
    std::vector<double> expected = gdal_band(path, 1);
    // Mirrors that cleaning on the raw GDAL values: -999 becomes 0, and 4 becomes 12.
    for (double& v : expected) v = v == -999 ? 0 : 10 + 0.5 * v;
    EXPECT_EQ(result->codes[0].second, codes_of("rh500", expected));
}

// Runs the frames of one precipitation sequence with slots between neighbours.
EncodeResult<std::vector<QuantizedFrame>> run_sequence(const std::string& id,
                                                       const std::vector<int>& hours,
                                                       const std::string& unit,
                                                       std::optional<int> first_predecessor = {}) {
    const Grids grids{{id, plain_grid(4, 3)}};
    // There is one slot per frame: frame i fills slots[i], and frame i + 1 reads its predecessor's
    // plane from there.
    std::vector<std::shared_ptr<PlaneSlot>> slots;
    std::vector<Frame> frames;
    for (const int hour : hours) {
        slots.push_back(std::make_shared<PlaneSlot>());
        // File names are built from the id and a zero-padded hour, for example
        // quantfile_tp_006.grib2.
        const auto name = fmt::format("quantfile_{}_{:03}.grib2", id, hour);
        frames.push_back({entry(id, fixture(name).string(), 1, unit, hour)});
    }
    // Frames run through for_each_ordered, so a frame may run while its predecessor is still
    // filling the slot it reads.
    return for_each_ordered(frames.size(), 3, [&](std::size_t i) {
        std::optional<Predecessor> predecessor;
        if (i > 0) predecessor = Predecessor{hours[i - 1], slots[i - 1]};
        // first_predecessor gives frame 0 a predecessor hour but no slot to read.
        if (i == 0 && first_predecessor) predecessor = Predecessor{*first_predecessor, nullptr};
        const PlaneSources plain = PlaneSource{};
        return quantize_file(
            frames[i],
            {.grids = grids, .codebooks = kBalanced, .sources = plain, .bucket_hours = 6},
            predecessor, i + 1 < frames.size() ? slots[i] : nullptr);
    });
}

// Builds the expected 12-point plane: the last rate fills every point, and each earlier rate
// overrides one leading point. {0, 1.0} gives 0 at point 0 and 1.0 everywhere else.
std::vector<std::uint8_t> rate_codes(std::vector<double> rates) {
    std::vector<double> plane(12, rates.back());
    for (std::size_t i = 0; i + 1 < rates.size(); ++i) plane[i] = rates[i];
    return codes_of("prate", plane);
}

TEST(QuantizeFile, PrecipitationSequencesBecomeRates) {
    // The first frame's plane must be 0 everywhere, and the second's 0 at point 0 and 1.0 at every
    // other point.
    auto tp = run_sequence("tp", {6, 12}, "m");
    ASSERT_TRUE(tp) << tp.error().message();
    EXPECT_EQ((*tp)[0].codes[0].first, "prate");
    EXPECT_EQ((*tp)[0].codes[0].second, rate_codes({0}));
    EXPECT_EQ((*tp)[1].codes[0].second, rate_codes({0, 1.0}));

    // With a predecessor hour of 0 given, the first interval frame has an interval to work from.
    auto apcp = run_sequence("apcp", {3, 6}, "kg m-2", 0);
    ASSERT_TRUE(apcp) << apcp.error().message();
    EXPECT_EQ((*apcp)[0].codes[0].second, rate_codes({2}));
    EXPECT_EQ((*apcp)[1].codes[0].second, rate_codes({1}));

    auto average = run_sequence("prate_ave", {1, 3, 4}, "kg m-2 s-1");
    ASSERT_TRUE(average) << average.error().message();
    // 0.001 kg m-2 s-1 over the first hour, times 3600, gives 3.6.
    EXPECT_EQ((*average)[0].codes[0].second, rate_codes({3.6}));
    // (3 h * 0.0008 - 1 h * 0.001) * 3600 / 2 h.
    EXPECT_EQ((*average)[1].codes[0].second, rate_codes({2.52}));
    EXPECT_EQ((*average)[2].codes[0].second, rate_codes({5.76}));

    // A single interval frame at hour 0, with no predecessor hour given, must fail.
    auto apcp_first = run_sequence("apcp", {0}, "kg m-2");
    ASSERT_FALSE(apcp_first);
    EXPECT_EQ(apcp_first.error().message(),
              "the interval precipitation frame at hour 0 names no interval");
    // With 6-hour buckets, the frames at hours 6 and 7 must be refused as not sharing an averaging
    // window.
    auto new_window = run_sequence("prate_ave", {6, 7}, "kg m-2 s-1");
    ASSERT_FALSE(new_window);
    EXPECT_EQ(new_window.error().message(),
              "previous averaged frame is outside the current averaging window");
}

// Each way the read can fail must fail the frame and fill its slot with the same message, so a
// successor waiting on that slot fails the same way.
TEST(QuantizeFile, AReadFailurePassesToTheSuccessor) {
    const std::string path = fixture("quantfile_tp_006.grib2").string();
    struct Case {
        Frame frame;
        Grids grids;
        std::string message;
    };
    // The cases are a 5 by 5 grid for a 4 by 3 field, a grid that names another variable, and a
    // band that does not exist.
    const Case cases[] = {
        {{entry("tp", path, 1, "m")},
         {{"tp", plain_grid(5, 5)}},
         "extracted plane size mismatch for " + path},
        {{entry("tp", path, 1, "m")}, {{"prmsl", plain_grid(4, 3)}}, "no grid for tp"},
        {{entry("tp", path, 7, "m")}, {{"tp", plain_grid(4, 3)}}, "band 7 does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto slot = std::make_shared<PlaneSlot>();
        auto failed = run({.frame = c.frame, .grids = c.grids, .slot = slot});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), c.message);
        // The successor, which would wait on the slot, fails with the same message.
        const Frame next{entry("tp", fixture("quantfile_tp_012.grib2").string(), 1, "m", 12)};
        const Grids grids{{"tp", plain_grid(4, 3)}};
        auto successor = run({.frame = next, .grids = grids, .predecessor = Predecessor{6, slot}});
        ASSERT_FALSE(successor);
        EXPECT_EQ(successor.error().message(), c.message);
    }

    // A missing file is GDAL's refusal, passed on in the same way.
    auto slot = std::make_shared<PlaneSlot>();
    const Frame missing{entry("tp", path + ".absent", 1, "m")};
    const Grids grids{{"tp", plain_grid(4, 3)}};
    auto failed = run({.frame = missing, .grids = grids, .slot = slot});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("cannot open ")) << failed.error().message();
    // The slot holds the failure message itself, which is what a successor would receive when it
    // waits on it.
    EXPECT_EQ(slot->wait(), SlotResult(std::unexpected(failed.error().message())));
}

TEST(QuantizeFile, AQuantizationErrorComesAfterEveryErrorBeforeIt) {
    // Planes nothing else reads are quantized as soon as they are read; a failure there
    // must still lose to a later file's read error and to the precipitation step, as
    // when every plane is quantized at the end.
    const std::string regular = fixture("quantfile_regular.grib2").string();
    const std::string apcp = fixture("quantfile_apcp_000.grib2").string();
    const Grids grids{
        {"crain", plain_grid(4, 3)}, {"rh500", plain_grid(4, 3)}, {"apcp", plain_grid(4, 3)}};
    struct Case {
        Frame frame;
        std::string message;
    };
    // The first case fails only at quantization. The later cases add a file that cannot be opened,
    // or an interval frame with no interval, and those errors must win.
    const Case cases[] = {
        // A plane without a codebook is read, but cannot be quantized.
        {{entry("crain", regular, 2, "Pa")}, "no balanced codebook for crain"},
        {{entry("crain", regular, 2, "Pa"), entry("rh500", regular + ".absent", 1, "%")},
         "cannot open \"" + regular + ".absent\""},
        {{entry("crain", regular, 2, "Pa"), entry("apcp", apcp, 1, "mm", 0)},
         "the interval precipitation frame at hour 6 names no interval"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto failed = run({.frame = c.frame, .grids = grids});
        ASSERT_FALSE(failed);
        // Only the start of the message is compared, since a message may carry more text after it.
        EXPECT_TRUE(failed.error().message().starts_with(c.message)) << failed.error().message();
    }
}

}  // namespace
}  // namespace kiv
