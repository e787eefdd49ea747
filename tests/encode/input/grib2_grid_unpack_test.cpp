#include "encode/input/grib2_grid_unpack.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/gribpng.hpp"

namespace {

using kiv::GribPngFile;
using kiv::testing::fixture;

struct Difference {
    std::size_t cells = 0, first = 0;
    double ours = 0, theirs = 0;
};

Difference compare(const std::vector<double>& ours, const std::vector<double>& theirs) {
    Difference d;
    for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
        if (std::bit_cast<std::uint64_t>(ours[i]) == std::bit_cast<std::uint64_t>(theirs[i]))
            continue;
        if (d.cells++ == 0) {
            d.first = i;
            d.ours = ours[i];
            d.theirs = theirs[i];
        }
    }
    return d;
}

// Every field of ecCodes' simple- and complex-packed files against GDAL's read of its band.
TEST(GridUnpackAgainstGdal, SeparateArithmeticReproducesGdalBitForBit) {
    for (const char* name :
         {"packed_simple.grib2", "packed_complex.grib2", "packed_global.grib2"}) {
        SCOPED_TRACE(name);
        const auto path = fixture(name);
        auto index = GribPngFile::read(path);
        ASSERT_TRUE(index.has_value());
        auto dataset = kiv::Dataset::open(path);
        ASSERT_TRUE(dataset.has_value()) << dataset.error().message();
        for (std::size_t band = 1; band <= index->fields().size(); ++band) {
            const kiv::PngField& field = *index->field(band);
            ASSERT_TRUE(field.decodable()) << band;
            auto gdal = dataset->read_band_f64(band);
            ASSERT_TRUE(gdal.has_value()) << gdal.error().message();
            auto separate = index->unpack(field, false);
            auto fused = index->unpack(field, true);
            ASSERT_TRUE(separate.has_value()) << separate.error().message();
            ASSERT_TRUE(fused.has_value()) << fused.error().message();
            const Difference d = compare(*separate, *gdal);
            const Difference f = compare(*fused, *gdal);
            EXPECT_EQ(d.cells, 0u) << "band " << band << " first at " << d.first << ": " << d.ours
                                   << " vs " << d.theirs << "; fused " << f.cells;
        }
    }
}

}  // namespace

namespace {

// The points tests/fixtures/grid_packing_fixtures.py leaves out, in stored (scanning)
// order: a block over the first three stored rows' five western columns and every
// seventh point from the twelfth.
std::vector<bool> stored_missing(std::size_t width, std::size_t height) {
    std::vector<bool> mask(width * height, false);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 5; ++c) mask[r * width + c] = true;
    for (std::size_t i = 11; i < mask.size(); i += 7) mask[i] = true;
    return mask;
}

// Section 6 lists the points in the scanning order of the data: under scanning mode 64
// its first bits are the southern row's, which GDAL presents last.
TEST(GridUnpackAgainstGdal, BitmapFollowsTheScanningOrder) {
    struct Case {
        const char* file;
        std::size_t band, width, height;
        bool south_first;
    };
    const Case cases[] = {
        {"packed_simple.grib2", 5, 23, 13, false},  {"packed_simple.grib2", 6, 23, 13, true},
        {"packed_complex.grib2", 2, 23, 13, false}, {"packed_complex.grib2", 6, 23, 13, false},
        {"packed_complex.grib2", 7, 23, 13, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " band " + std::to_string(c.band));
        const auto path = fixture(c.file);
        auto index = GribPngFile::read(path);
        ASSERT_TRUE(index.has_value());
        auto dataset = kiv::Dataset::open(path);
        ASSERT_TRUE(dataset.has_value());
        auto gdal = dataset->read_band_f64(c.band);
        auto native = index->unpack(*index->field(c.band), false);
        ASSERT_TRUE(gdal && native);
        const std::vector<bool> mask = stored_missing(c.width, c.height);
        std::size_t missing = 0;
        for (std::size_t r = 0; r < c.height; ++r) {
            const std::size_t stored_row = c.south_first ? c.height - 1 - r : r;
            for (std::size_t col = 0; col < c.width; ++col) {
                const bool expected = mask[stored_row * c.width + col];
                const std::size_t at = r * c.width + col;
                EXPECT_EQ((*native)[at] == kiv::grib2::kBitmapMissing, expected) << r << "," << col;
                EXPECT_EQ((*gdal)[at] == kiv::grib2::kBitmapMissing, expected) << r << "," << col;
                missing += expected;
            }
        }
        EXPECT_GT(missing, 40u);
    }
}

}  // namespace

namespace {

// Every simple- and complex-packed band of every GRIB2 input the tests write, read
// natively and through GDAL: the build reads these natively once calibrated, so its
// bytes stay those of GDAL's reads. Bands GDAL converts to Celsius stay GDAL's.
TEST(GridUnpackAgainstGdal, EveryGridPointBandOfEveryFixtureReproducesGdal) {
    std::size_t compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kiv::testing::fixture_dir())) {
        const auto path = entry.path();
        auto index = GribPngFile::read(path);
        if (!index) continue;
        auto dataset = kiv::Dataset::open(path);
        if (!dataset) continue;
        for (std::size_t band = 1; band <= index->fields().size(); ++band) {
            const kiv::PngField& field = *index->field(band);
            if (!field.decodable() || field.png() || field.columns != dataset->width() ||
                field.rows != dataset->height())
                continue;
            auto info = dataset->band_info(band);
            ASSERT_TRUE(info.has_value());
            if (info->item("GRIB_UNIT") == std::string_view("[C]")) continue;
            auto gdal = dataset->read_band_f64(band);
            auto native = index->unpack(field, false);
            if (!gdal) {
                // A field GDAL refuses is refused natively too.
                EXPECT_FALSE(native.has_value()) << path << " band " << band;
                continue;
            }
            ASSERT_TRUE(native.has_value())
                << path << " band " << band << ": " << native.error().message();
            const Difference d = compare(*native, *gdal);
            EXPECT_EQ(d.cells, 0u) << path << " band " << band << " first at " << d.first << ": "
                                   << d.ours << " vs " << d.theirs;
            ++compared;
        }
    }
    EXPECT_GT(compared, 100u);
}

}  // namespace
