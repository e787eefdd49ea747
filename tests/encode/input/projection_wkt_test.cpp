/*
 * Tests how a raster's projection is read. lambert_conformal_from_wkt extracts a spherical Lambert
 * conformal cone from WKT2 text. raster_projection tells geographic WKT from Lambert and refuses
 * anything else. raster_grid combines a raster's geotransform and size, its WKT and a source's
 * declaration into an output grid, checking in a fixed order. LambertProjection's forward and
 * inverse are compared with GDAL's coordinate transformation on cones that GDAL itself builds and
 * exports as WKT. A GRIB2 fixture read through Dataset checks the derived grid and its resampler
 * against coordinates written by ecCodes.
 */
#include "encode/input/projection_wkt.hpp"

#include <cpl_conv.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encode/input/fixture_files.hpp"
#include "encode/input/gdalio.hpp"

namespace kiv {
namespace {

// A Lambert conformal WKT2 in the layout GDAL reports for a GRIB2 raster, with
// placeholders for the parts the cases change.
std::string lambert_wkt(const std::string& ellipsoid = R"w(ELLIPSOID["Sphere",6371229,0,)w",
                        const std::string& second_parallel = "38.5",
                        const std::string& extra = "") {
    // The ellipsoid argument supplies keyword, name, radius and flattening up to a trailing comma,
    // and the template adds LENGTHUNIT after it. extra lands after the second standard parallel
    // and before CS, so added PARAMETER blocks sit among the others. The first parallel is written
    // as 3.85e1.
    return R"w(PROJCRS["unnamed",
    BASEGEOGCRS["Coordinate System imported from GRIB file",
        DATUM["unnamed",
            )w" +
           ellipsoid +
           R"w(
                LENGTHUNIT["metre",1,
                    ID["EPSG",9001]]]],
        PRIMEM["Greenwich",0,
            ANGLEUNIT["degree",0.0174532925199433,
                ID["EPSG",9122]]]],
    CONVERSION["Lambert Conic Conformal (2SP)",
        METHOD["Lambert Conic Conformal (2SP)",
            ID["EPSG",9802]],
        PARAMETER["Latitude of false origin",38.5,
            ANGLEUNIT["degree",0.0174532925199433],
            ID["EPSG",8821]],
        PARAMETER["Longitude of false origin",262.5,
            ANGLEUNIT["degree",0.0174532925199433],
            ID["EPSG",8822]],
        PARAMETER["Latitude of 1st standard parallel",3.85e1,
            ANGLEUNIT["degree",0.0174532925199433],
            ID["EPSG",8823]],
        PARAMETER["Latitude of 2nd standard parallel",)w" +
           second_parallel + R"w(,
            ANGLEUNIT["degree",0.0174532925199433],
            ID["EPSG",8824]],)w" +
           extra + R"w(
    CS[Cartesian,2],
        AXIS["(E)",east,
            ORDER[1],
            LENGTHUNIT["Metre",1]],
        AXIS["(N)",north,
            ORDER[2],
            LENGTHUNIT["Metre",1]]])w";
}

// Expects a failure and returns its message. On an unexpected success it returns an empty string,
// so the caller's EXPECT_EQ also fails and shows the expected text.
std::string error_of(const auto& result) {
    EXPECT_FALSE(result.has_value());
    if (result) return {};
    return result.error().message();
}

TEST(LambertConformalFromWkt, ReadsTheSphereAndTheCone) {
    // Adds a false easting of exactly zero, which must be accepted, and a second copy of the 2nd
    // standard parallel set to 45.
    const auto cone =
        lambert_conformal_from_wkt(lambert_wkt(R"w(ELLIPSOID["Sphere",6371229,0,)w", "38.5",
                                               R"w(
        PARAMETER["Easting at false origin",0,
            LENGTHUNIT["metre",1]],
        PARAMETER["Latitude of 2nd standard parallel",45,
            ANGLEUNIT["degree",0.0174532925199433]],)w"));
    ASSERT_TRUE(cone.has_value()) << cone.error().message();
    // The first of a repeated parameter counts; the exponent form parses.
    EXPECT_EQ(*cone, (LambertConformal{6371229, 38.5, 38.5, 38.5, 262.5}));
}

TEST(LambertConformalFromWkt, Refusals) {
    struct Case {
        std::string wkt, message;
    };
    const std::string sphere_only = "Lambert conformal grids are supported on a sphere only";
    const std::string false_origin = "Lambert conformal grids with a false origin are unsupported";
    // WGS 84's non-zero flattening, the WKT1 keyword SPHEROID, and a radius that is a word all
    // give the sphere-only refusal, while a malformed number in the radius or flattening slot gets
    // its own message. An unparsable second parallel counts as missing. Any non-zero false easting
    // or northing is refused, down to -5e-3.
    const Case cases[] = {
        {lambert_wkt(R"w(ELLIPSOID["WGS 84",6378137,298.257223563,)w"), sphere_only},
        {lambert_wkt(R"w(SPHEROID["Sphere",6371229,0,)w"), sphere_only},
        {lambert_wkt(R"w(ELLIPSOID["Sphere",radius,0,)w"), sphere_only},
        {lambert_wkt(R"w(ELLIPSOID["Sphere",.,0,)w"), "invalid sphere radius"},
        {lambert_wkt(R"w(ELLIPSOID["Sphere",6371229,1.2.3,)w"), "invalid sphere flattening"},
        {lambert_wkt(R"w(ELLIPSOID["Sphere",6371229,0,)w", "--"),
         "Lambert conformal WKT lacks 'Latitude of 2nd standard parallel'"},
        {lambert_wkt(R"w(ELLIPSOID["Sphere",6371229,0,)w", "38..5"),
         "Lambert conformal WKT lacks 'Latitude of 2nd standard parallel'"},
        {lambert_wkt(R"w(ELLIPSOID["Sphere",6371229,0,)w", "38.5",
                     R"w(PARAMETER["Easting at false origin",1000,)w"),
         false_origin},
        {lambert_wkt(R"w(ELLIPSOID["Sphere",6371229,0,)w", "38.5",
                     R"w(PARAMETER["Easting at false origin",0,
                        PARAMETER["Northing at false origin",-5e-3,)w"),
         false_origin},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(lambert_conformal_from_wkt(c.wkt)), c.message);
    // An unparsable false easting counts as absent.
    EXPECT_TRUE(
        lambert_conformal_from_wkt(lambert_wkt(R"w(ELLIPSOID["Sphere",6371229,0,)w", "38.5",
                                               R"w(PARAMETER["Easting at false origin",1.2.3,)w"))
            .has_value());
}

TEST(RasterProjection, GeographicLambertOrRefused) {
    // Leading white space is any Unicode white space: tab, line break, no-break and em space.
    for (const std::string wkt : {"", "GEOGCRS[\"WGS 84\"]", " \n\t GEOGCS[\"WGS 84\"]",
                                  "\u00a0\u2003GEOGCRS[\"x\"]", "\r\n"}) {
        // Success holding an empty optional means geographic: empty text, white space alone, or
        // GEOGCRS or GEOGCS right after the white space.
        const auto projection = raster_projection(wkt);
        ASSERT_TRUE(projection.has_value()) << wkt;
        EXPECT_FALSE(projection->has_value()) << wkt;
    }
    // Leading white space is skipped before Lambert text too.
    const auto lambert = raster_projection("\n" + lambert_wkt());
    ASSERT_TRUE(lambert.has_value());
    EXPECT_EQ(*lambert, (LambertConformal{6371229, 38.5, 38.5, 38.5, 262.5}));
    EXPECT_EQ(error_of(raster_projection(lambert_wkt(R"w(ELLIPSOID["x",6378137,298.25,)w"))),
              "Lambert conformal grids are supported on a sphere only");

    // This WKT is longer than 80 bytes, so the error quotes only its first 80.
    const std::string mercator =
        R"w(PROJCRS["WGS 84 / World Mercator",BASEGEOGCRS["WGS 84",DATUM["World Geodetic System 1984"]]])w";
    EXPECT_EQ(error_of(raster_projection(mercator)),
              "unsupported map projection (only Lambert Conic Conformal (2SP) on a sphere is): " +
                  mercator.substr(0, 80));
    // A keyword counts only at the start, so a stray x before GEOGCRS is unsupported; text this
    // short is quoted whole.
    EXPECT_EQ(error_of(raster_projection("xGEOGCRS[]")),
              "unsupported map projection (only Lambert Conic Conformal (2SP) on a sphere is): "
              "xGEOGCRS[]");
    // A cut inside a character backs off to the character's start.
    const std::string accented = std::string(79, 'a') + "\u00e9tendue";
    // é takes two bytes in UTF-8, at offsets 79 and 80, so an 80-byte cut would split it, and the
    // quote stops after the 79 a's.
    EXPECT_EQ(error_of(raster_projection(accented)),
              "unsupported map projection (only Lambert Conic Conformal (2SP) on a sphere is): " +
                  std::string(79, 'a'));
}

// Looks up a built-in source by id and throws on an unknown one, so a mistyped id fails the test
// instead of dereferencing null.
const SourceSpec& source(std::string_view id) {
    const SourceSpec* spec = find_source(id);
    if (spec == nullptr) throw std::runtime_error("no source " + std::string(id));
    return *spec;
}

TEST(RasterGrid, ChecksRunInOrder) {
    // Geotransforms follow GDAL's order: corner x, column step, row rotation, corner y, column
    // rotation, row step.
    const RasterGeometry lambert_raster{
        {-2699020.142521929, 3000, 0, 1588193.847443335, 0, -3000}, 40, 30};
    const RasterGeometry geographic_raster{{-0.125, 0.25, 0, 90.125, 0, -0.25}, 1440, 721};
    // Copies the raster with one geotransform term replaced: 2 and 4 are the rotation terms, 1 and
    // 5 the column and row steps.
    const auto with = [](RasterGeometry raster, int index, double value) {
        raster.geotransform[index] = value;
        return raster;
    };
    const std::string mercator = R"w(PROJCRS["WGS 84 / World Mercator"])w";
    struct Case {
        RasterGeometry raster;
        std::string wkt;
        const char* source;
        std::string message;
    };
    const Case cases[] = {
        // A rotation is refused before the projection is read.
        {with(lambert_raster, 2, 1), mercator, "hrrr", "rotated grids are unsupported: f.grib2"},
        {with(geographic_raster, 4, 0.5), "", "gfs", "rotated grids are unsupported: f.grib2"},
        // An unreadable projection is refused before the source is consulted.
        {lambert_raster, mercator, "gfs",
         "unsupported map projection (only Lambert Conic Conformal (2SP) on a sphere is): " +
             mercator},
        {geographic_raster, "", "hrrr",
         "f.grib2 is a regular grid, but this source declares a projected one"},
        {lambert_raster, lambert_wkt(), "gfs",
         "f.grib2 is on a map projection, which this source does not declare"},
        // The axis directions come last.
        {with(lambert_raster, 5, 3000), lambert_wkt(), "hrrr",
         "grid must run west-to-east and north-to-south: f.grib2"},
        {with(geographic_raster, 1, -0.25), "GEOGCRS[]", "gfs",
         "grid must run west-to-east and north-to-south: f.grib2"},
        {with(geographic_raster, 5, 0), "", "gfs",
         "grid must run west-to-east and north-to-south: f.grib2"},
        {{{0, 0.01, 0, 55, 0, -0.01}, 7001, 3501},
         "",
         "mrms",
         "f.grib2 is 7001x3501, which does not divide into 2x2 blocks"},
    };
    // hrrr declares a projected grid and gfs a regular one, as the two mismatch cases show. A row
    // step of 0 counts as a wrong direction. mrms needs sizes divisible by 2, and 7001x3501 is odd
    // both ways.
    for (const Case& c : cases)
        EXPECT_EQ(error_of(raster_grid("f.grib2", c.raster, c.wkt, source(c.source))), c.message);
}

TEST(RasterGrid, ProjectedRasterGetsItsResamplersGrid) {
    // 3000 m cells from a north-west corner on the default cone of lambert_wkt.
    const RasterGeometry raster{{-2699020.142521929, 3000, 0, 1588193.847443335, 0, -3000}, 40, 30};
    const auto grid = raster_grid("f.grib2", raster, lambert_wkt(), source("hrrr"));
    ASSERT_TRUE(grid.has_value()) << grid.error().message();
    ASSERT_NE(grid->resampler, nullptr);
    EXPECT_EQ(grid->resampler->source.cone, (LambertConformal{6371229, 38.5, 38.5, 38.5, 262.5}));
    // The corner rounds to -2699020.143, and adding half a 3000 m cell gives the first column's
    // centre; the comparison is exact.
    EXPECT_EQ(grid->resampler->source.first_x, -2699020.143 + 1500);
    EXPECT_EQ(grid->longitude_step, 0.03);
    EXPECT_EQ(grid->width, grid->resampler->width);
    // Longitudes keep the WKT's 0..360 convention: the footprint lies near 232 degrees east.
    EXPECT_GT(grid->first_longitude, 200);

    // A projected source is never thinned: its grid is the resampler's.
    SourceSpec thinning = source("hrrr");
    // A thin factor of 2 on the copy shows that the projected path ignores it.
    thinning.thin_factor = 2;
    const auto unthinned = raster_grid("f.grib2", raster, lambert_wkt(), thinning);
    ASSERT_TRUE(unthinned.has_value());
    EXPECT_FALSE(unthinned->thinning.has_value());
    EXPECT_EQ(unthinned->width, grid->width);
}

TEST(RasterGrid, GeographicRasterIsSnappedRotatedAndThinned) {
    const auto global =
        raster_grid("f.grib2", {{-0.125, 0.25, 0, 90.125, 0, -0.25}, 1440, 721}, "", source("gfs"));
    ASSERT_TRUE(global.has_value());
    EXPECT_EQ(global->first_longitude, -180);
    EXPECT_EQ(global->first_latitude, 90);
    EXPECT_EQ(global->roll, 720u);
    EXPECT_EQ(global->resampler, nullptr);

    // A 0.01-degree grid of 7000x3500 with GEOGCRS text counts as geographic. Thinning by 2 halves
    // both sizes, and the first longitude becomes the midpoint of the first two column centres,
    // -130.000 and -129.990.
    const auto thinned = raster_grid("f.grib2", {{-130.005, 0.01, 0, 55.005, 0, -0.01}, 7000, 3500},
                                     "GEOGCRS[]", source("mrms"));
    ASSERT_TRUE(thinned.has_value()) << thinned.error().message();
    EXPECT_EQ(thinned->width, 3500u);
    EXPECT_EQ(thinned->height, 1750u);
    EXPECT_EQ(thinned->thinning, (Thinning{2, 7000, 3500}));
    EXPECT_EQ(thinned->first_longitude, -129.995);
}

// ---- The projection against GDAL's own coordinate transformation ------------

struct SrsDeleter {
    // Lets unique_ptr release GDAL spatial reference handles, so each one is freed on every exit,
    // including a failed ASSERT.
    void operator()(OGRSpatialReferenceH srs) const { OSRDestroySpatialReference(srs); }
};
using Srs = std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, SrsDeleter>;
struct TransformDeleter {
    // Same for coordinate transformations, which OsrLambert hands out per call.
    void operator()(OGRCoordinateTransformationH ct) const {
        OCTDestroyCoordinateTransformation(ct);
    }
};
using Transform =
    std::unique_ptr<std::remove_pointer_t<OGRCoordinateTransformationH>, TransformDeleter>;

// A spherical Lambert conformal CRS built by GDAL and its geographic CRS on the
// same sphere, both in longitude/latitude order.
struct OsrLambert {
    Srs projected{OSRNewSpatialReference(nullptr)};
    Srs geographic;
    std::string wkt;

    // Builds the projected CRS from the cone with inverse flattening 0, which GDAL takes as a
    // sphere, and with zero false easting and northing. Traditional GIS axis order on both CRSs
    // makes transforms take longitude as x and latitude as y, the order forward and inverse use.
    // The WKT2_2019 export is what the oracle test feeds back to raster_projection.
    explicit OsrLambert(const LambertConformal& cone) {
        OSRSetGeogCS(projected.get(), "Sphere", "unnamed", "Sphere", cone.radius, 0.0, "Greenwich",
                     0.0, "degree", 0.0174532925199433);
        OSRSetLCC(projected.get(), cone.first_parallel, cone.second_parallel, cone.origin_latitude,
                  cone.origin_longitude, 0.0, 0.0);
        OSRSetAxisMappingStrategy(projected.get(), OAMS_TRADITIONAL_GIS_ORDER);
        // Cloned from the projected CRS so both sit on the same sphere; the clone gets the axis
        // strategy as well.
        geographic.reset(OSRCloneGeogCS(projected.get()));
        OSRSetAxisMappingStrategy(geographic.get(), OAMS_TRADITIONAL_GIS_ORDER);
        char* text = nullptr;
        const char* options[] = {"FORMAT=WKT2_2019", "MULTILINE=YES", nullptr};
        OSRExportToWktEx(projected.get(), &text, options);
        // The text is copied into the string before CPLFree releases GDAL's buffer.
        wkt = text;
        CPLFree(text);
    }

    Transform to_projected() const {
        return Transform(OCTNewCoordinateTransformation(geographic.get(), projected.get()));
    }
    Transform to_geographic() const {
        return Transform(OCTNewCoordinateTransformation(projected.get(), geographic.get()));
    }
};

TEST(LambertProjectionOracle, MatchesGdalToASmallFractionOfAMillimetre) {
    constexpr double tolerance = 1e-4;  // metres
    // Tangent cones with one standard parallel, a secant cone whose origin latitude lies between
    // its parallels, and a southern secant cone.
    const LambertConformal cones[] = {
        {6371229, 38.5, 38.5, 38.5, 262.5},
        {6371229, 25, 25, 25, -95},
        {6371000, 33, 45, 40, 10},
        {6371200, -33, -45, -40, 140},  // a southern cone
    };
    for (const LambertConformal& cone : cones) {
        const OsrLambert osr(cone);
        // The WKT that GDAL writes for the CRS reads back as the same cone.
        const auto parsed = raster_projection(osr.wkt);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message() << "\n" << osr.wkt;
        ASSERT_TRUE(parsed->has_value());
        EXPECT_EQ(**parsed, cone);

        const LambertProjection projection(**parsed);
        // Flips the sampled latitudes for the southern cone so the points lie on its side of the
        // equator.
        const double hemisphere = cone.first_parallel > 0 ? 1 : -1;
        std::vector<double> longitudes, latitudes;
        // 21 longitude offsets from -50 to 50 and 15 latitudes from 5 to 75 give 315 points.
        for (double dlon = -50; dlon <= 50; dlon += 5)
            for (double lat = 5; lat <= 75; lat += 5) {
                longitudes.push_back(cone.origin_longitude + dlon);
                latitudes.push_back(hemisphere * lat);
            }
        // OCTTransform works in place, so copies are passed and the originals kept for our
        // projection.
        std::vector<double> xs = longitudes, ys = latitudes, zs(xs.size());
        ASSERT_TRUE(OCTTransform(osr.to_projected().get(), static_cast<int>(xs.size()), xs.data(),
                                 ys.data(), zs.data()));
        // Metres per degree of arc on the sphere: about 111195 for radius 6371229, so 1e-4 m is
        // under 1e-9 degrees.
        const double metres_per_degree = cone.radius * 0.017453292519943295;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const auto ours = projection.forward(longitudes[i], latitudes[i]);
            EXPECT_NEAR(ours.x, xs[i], tolerance) << longitudes[i] << " " << latitudes[i];
            EXPECT_NEAR(ours.y, ys[i], tolerance) << longitudes[i] << " " << latitudes[i];

            // Back from GDAL's projected point, compared on the ground.
            const auto back = projection.inverse(xs[i], ys[i]);
            const double dlat = (back.latitude - latitudes[i]) * metres_per_degree;
            // remainder wraps the difference into -180..180, so 262.5 and -97.5 compare equal; the
            // cosine turns degrees of longitude into ground distance at that latitude.
            const double dlon = std::remainder(back.longitude - longitudes[i], 360.0) *
                                metres_per_degree * std::cos(latitudes[i] * 0.017453292519943295);
            EXPECT_NEAR(dlat, 0, tolerance) << longitudes[i] << " " << latitudes[i];
            EXPECT_NEAR(dlon, 0, tolerance) << longitudes[i] << " " << latitudes[i];
        }

        // GDAL's inverse of points across a continental raster, against ours.
        std::vector<double> px, py;
        // 13 eastings and 9 northings in 5e5 m steps, 117 points around the origin.
        for (double x = -3e6; x <= 3e6; x += 5e5)
            for (double y = -2e6; y <= 2e6; y += 5e5) {
                px.push_back(x);
                py.push_back(y);
            }
        std::vector<double> lon = px, lat = py, z(px.size());
        ASSERT_TRUE(OCTTransform(osr.to_geographic().get(), static_cast<int>(lon.size()),
                                 lon.data(), lat.data(), z.data()));
        for (std::size_t i = 0; i < px.size(); ++i) {
            const auto ours = projection.inverse(px[i], py[i]);
            EXPECT_NEAR((ours.latitude - lat[i]) * metres_per_degree, 0, tolerance);
            EXPECT_NEAR(std::remainder(ours.longitude - lon[i], 360.0) * metres_per_degree *
                            std::cos(lat[i] * 0.017453292519943295),
                        0, tolerance)
                << px[i] << " " << py[i];
        }
    }
}

// ---- A Lambert conformal GRIB2 file written by ecCodes, read through GDAL ----

std::vector<double> raw_f64(const std::string& name) {
    // Reads a fixture of raw doubles in the machine's byte order, as many whole values as fit in
    // the file size.
    const auto path = testing::fixture(name);
    std::ifstream in(path, std::ios::binary);
    std::vector<double> values(std::filesystem::file_size(path) / sizeof(double));
    in.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
    return values;
}

TEST(LambertGribFile, GridDerivedThroughGdalMatchesEcCodesCoordinates) {
    const auto dataset = Dataset::open(testing::fixture("lambert.grib2"));
    ASSERT_TRUE(dataset.has_value()) << dataset.error().message();
    const auto transform = dataset->geo_transform();
    ASSERT_TRUE(transform.has_value());
    const RasterGeometry raster{*transform, dataset->width(), dataset->height()};
    const auto grid =
        raster_grid("lambert.grib2", raster, dataset->projection_wkt(), source("hrrr"));
    ASSERT_TRUE(grid.has_value()) << grid.error().message();
    ASSERT_NE(grid->resampler, nullptr);
    const Resampler& resampler = *grid->resampler;
    const LambertGrid& source_grid = resampler.source;
    EXPECT_EQ(source_grid.cone.radius, 6371229);
    EXPECT_EQ(source_grid.cone.first_parallel, 38.5);
    EXPECT_EQ(source_grid.cone.origin_latitude, 38.5);
    // Compared modulo 360, so either 262.5 or -97.5 passes.
    EXPECT_EQ(std::remainder(source_grid.cone.origin_longitude - 262.5, 360.0), 0);
    ASSERT_EQ(source_grid.width, 12u);
    ASSERT_EQ(source_grid.height, 8u);

    // Every cell centre projects back onto ecCodes' coordinates of that point;
    // ecCodes scans from the south-west corner, GDAL's rows run from the north.
    const auto latitudes = raw_f64("lambert_latitudes.f64");
    const auto longitudes = raw_f64("lambert_longitudes.f64");
    ASSERT_EQ(latitudes.size(), 96u);
    const LambertProjection projection(source_grid.cone);
    for (std::uint64_t i = 0; i < 8; ++i) {
        for (std::uint64_t j = 0; j < 12; ++j) {
            // Cell centres: column j lies j steps east of first_x, and row i lies i steps south of
            // first_y.
            const auto point =
                projection.inverse(source_grid.first_x + double(j) * source_grid.x_step,
                                   source_grid.first_y - double(i) * source_grid.y_step);
            // GDAL's row i is ecCodes' row 7 - i, so i = 0, j = 0 reads k = 84, the first point of
            // ecCodes' northernmost row.
            const std::size_t k = (7 - i) * 12 + j;
            EXPECT_NEAR(point.latitude, latitudes[k], 1e-7) << i << " " << j;
            EXPECT_NEAR(std::remainder(point.longitude - longitudes[k], 360.0), 0, 1e-7)
                << i << " " << j;
        }
    }

    // The file's values grow linearly along both axes, so the resampled plane
    // holds that function at every target cell's projected (and clamped) position.
    const auto values = dataset->read_band_f64(1);
    ASSERT_TRUE(values.has_value());
    const auto resampled = resampler.apply(*values);
    ASSERT_TRUE(resampled.has_value());
    ASSERT_EQ(resampled->size(), grid->width * grid->height);
    for (std::uint64_t r = 0; r < grid->height; ++r) {
        for (std::uint64_t c = 0; c < grid->width; ++c) {
            const auto xy =
                projection.forward(grid->first_longitude + double(c) * grid->longitude_step,
                                   grid->first_latitude + double(r) * grid->latitude_step);
            // Targets outside the footprint clamp to edge columns 0..11 and rows 0..7.
            const double column =
                std::clamp((xy.x - source_grid.first_x) / source_grid.x_step, 0.0, 11.0);
            const double row =
                std::clamp((source_grid.first_y - xy.y) / source_grid.y_step, 0.0, 7.0);
            // The expected value is the ecCodes index at that fractional position: a target
            // landing on column 2.5 of row 1 expects 6 * 12 + 2.5 = 74.5.
            EXPECT_NEAR((*resampled)[r * grid->width + c], (7 - row) * 12 + column, 1e-9)
                << r << " " << c;
        }
    }
}

}  // namespace
}  // namespace kiv
