/*
 * Does the latitude/longitude grid arithmetic: whether the columns close the circle, snapping
 * near-round steps and origins, rotating a global grid to start near -180, thinning by blocks, and
 * cropping to a bounding box. Cropping checks the bbox, measures its longitude span, and picks the
 * columns and rows whose centres bracket the bbox edges. It then records a CropWindow, which
 * take() applies to each source plane. Each transform returns a new GridInfo by value; the span
 * rules and the column wrap both depend on wraps().
 */
#include "encode/model/grid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace kiv {
namespace {

// Whether width steps add up to 360 degrees: a step of 0.25 over 1440 columns gives exactly 360.
bool closes_circle(double step, std::uint64_t width, double tolerance) {
    return std::abs(step * static_cast<double>(width) - 360.0) < tolerance;
}

// x mod 360 into [0, 360).
double wrap360(double x) {
    double r = std::fmod(x, 360.0);
    if (r < 0) r += 360.0;
    return r >= 360.0 ? 0.0 : r;  // a tiny negative remainder rounds up to 360
}

// Floor/ceil of a double as a signed integer, saturating (NaN gives 0).
std::int64_t to_i64(double x) {
    if (std::isnan(x)) return 0;
    // The limit is just under the int64 maximum, so the cast after clamping stays in range.
    constexpr double limit = 9.2e18;
    return static_cast<std::int64_t>(std::clamp(x, -limit, limit));
}
std::int64_t floor_i64(double x) {
    return to_i64(std::floor(x));
}
std::int64_t ceil_i64(double x) {
    return to_i64(std::ceil(x));
}

// Shortest round-trip digits in positional notation: 170, -10, 0.5, 0.00001.
std::string plain_decimal(double x) {
    char buffer[512];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", x);
    return std::string(buffer, end);
}

std::string render(const BoundingBox& b) {
    return fmt::format("({}, {}, {}, {})", plain_decimal(b.west), plain_decimal(b.south),
                       plain_decimal(b.east), plain_decimal(b.north));
}

struct Axis {
    double step;
    std::uint64_t count;
    double origin;
};

// Snaps one axis' step to thousandths and its origin to a multiple of half the
// step, unless either move is larger than a thousandth of a step.
Axis snap_axis(Axis axis) {
    // k is the step in thousandths, rounded: a step of 0.0999999 gives k = 100 and g = 0.1, while
    // a step below 0.0005 gives k = 0 and is left alone.
    const double k = std::floor(axis.step / 0.001 + 0.5);
    if (k == 0) return axis;
    const double g = k / 1000.0;
    const double n = static_cast<double>(axis.count);
    // Snaps only when count times the step moves by at most a thousandth of one step: 100 steps of
    // 0.0999999 move by 1e-5, which is under 1e-4.
    if (std::abs(axis.step * n - g * n) > std::abs(axis.step) * 0.001) return axis;
    // k / 2000 is g / 2, so this rounds the origin to the nearest half step: 10.0500001 becomes
    // 10.05, and the origin stays put if the move exceeds a thousandth of g.
    const double origin = k * std::floor(axis.origin / (g * 0.5) + 0.5) / 2000.0;
    if (std::abs(origin - axis.origin) <= std::abs(g) * 0.001) axis.origin = origin;
    axis.step = g;
    return axis;
}

struct Span {
    std::uint64_t first;
    std::uint64_t count;
};

// The longitude span m of a bbox, or the refusal.
EncodeResult<double> longitude_span(const GridInfo& grid, const BoundingBox& bbox) {
    // A west edge east of the east edge means the bbox crosses the antimeridian: west 170 and east
    // -170 give m = 20.
    const double m = wrap360(bbox.east - bbox.west);
    if (bbox.west > bbox.east) {
        if (!grid.wraps())
            return conversion_error("only a wrapping grid can be cropped across the antimeridian");
        if (m == 0)
            return conversion_error("bbox must have a positive longitude span: {}", render(bbox));
        return m;
    }
    // Equal edges, or edges 360 apart such as -180 and 180, wrap to 0; on a wrapping grid that
    // means the whole circle.
    if (m == 0) {
        if (grid.wraps()) return 360.0;
        return conversion_error("bbox must have a positive longitude span: {}", render(bbox));
    }
    return m;
}

EncodeResult<Span> crop_columns(const GridInfo& grid, const BoundingBox& bbox, double m) {
    const double step = grid.longitude_step;
    const auto width = static_cast<std::int64_t>(grid.width);
    double u = wrap360(bbox.west - grid.first_longitude);
    const bool wraps = grid.wraps();
    // On a regional grid, a west edge past the last column centre becomes a negative offset, so
    // the clamp to column 0 below takes over.
    if (!wraps && step * static_cast<double>(width - 1) + 1e-9 < u)
        u -= 360.0;  // starts west of the grid
    // The 1e-9 nudges stop float noise at an edge lying on a cell centre from adding a cell: a =
    // 4.9999999999 still floors to 5.
    const double a = u / step + 1e-9;
    const double b = (m + u) / step - 1e-9;
    std::int64_t first = 0;
    std::int64_t count = 0;
    if (wraps) {
        // Columns run from floor(a) to ceil(b) and wrap: first longitude 0, step 1, width 360,
        // west 350 and east 10 give n = 21, so columns 350..359 and then 0..10.
        const std::int64_t n = ceil_i64(b) - floor_i64(a) + 1;
        first = n < width ? floor_i64(a) % width : 0;
        if (first < 0) first += width;
        count = std::min(width, n);
    } else {
        first = std::max<std::int64_t>(0, floor_i64(a));
        count = std::min(width - 1, ceil_i64(b)) - first + 1;
    }
    if (count < 1)
        return conversion_error("bbox does not overlap the source grid: {}", render(bbox));
    return Span{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(count)};
}

EncodeResult<Span> crop_rows(const GridInfo& grid, const BoundingBox& bbox) {
    const std::int64_t height = static_cast<std::int64_t>(grid.height);
    // latitude_step is negative, so the north edge gives the lower row: first latitude 90, step
    // -1, north 60 and south 50 give rows 30 to 40.
    const std::int64_t first = std::max<std::int64_t>(
        0, floor_i64((bbox.north - grid.first_latitude) / grid.latitude_step + 1e-9));
    const std::int64_t last = std::min(
        height - 1, ceil_i64((bbox.south - grid.first_latitude) / grid.latitude_step - 1e-9));
    if (last < first)
        return conversion_error("bbox does not overlap the source grid: {}", render(bbox));
    return Span{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last - first + 1)};
}

}  // namespace

std::vector<double> CropWindow::take(std::span<const double> values) const {
    // Checked by division, so that no window, however corrupt, reads outside `values`.
    const bool fits = source_width != 0 && values.size() % source_width == 0 &&
                      values.size() / source_width == source_height && width <= source_width &&
                      first_row <= source_height && height <= source_height - first_row;
    if (!fits) return {};
    std::vector<double> out;
    out.reserve(width * height);
    for (std::uint64_t i = 0; i < height; ++i) {
        const double* row = values.data() + source_width * (first_row + i);
        // A window row is at most two contiguous runs: up to the right edge, then from column 0.
        const std::uint64_t start = first_column % source_width;
        const std::uint64_t head = std::min(width, source_width - start);
        out.insert(out.end(), row + start, row + start + head);
        for (std::uint64_t j = head; j < width; ++j) out.push_back(row[(start + j) % source_width]);
    }
    return out;
}

bool GridInfo::wraps() const {
    return closes_circle(longitude_step, width, 1e-6);
}

EncodeResult<GridInfo> GridInfo::downsampled(std::uint64_t factor, std::string_view name) const {
    if (factor == 0) return conversion_error("downsample factor must be positive, not {}", factor);
    if (width % factor != 0 || height % factor != 0)
        return conversion_error("{} is {}x{}, which does not divide into {}x{} blocks", name, width,
                                height, factor, factor);
    if (wraps() || roll != 0)
        return conversion_error("{} is a global grid, which this source does not thin", name);
    // The coarse origin is the centre of the first factor x factor block: factor 4, step 0.25 and
    // first longitude 10 give 10.375, the middle of 10, 10.25, 10.5 and 10.75.
    const double half_blocks = static_cast<double>(factor - 1);
    const double f = static_cast<double>(factor);
    GridInfo out;
    out.thinning = Thinning{factor, width, height};
    out.width = width / factor;
    out.height = height / factor;
    out.first_longitude = round10(first_longitude + half_blocks * longitude_step * 0.5);
    out.first_latitude = round10(first_latitude + half_blocks * latitude_step * 0.5);
    out.longitude_step = longitude_step * f;
    out.latitude_step = latitude_step * f;
    return out;
}

json::Value GridInfo::metadata() const {
    json::Value grid = json::Value::object();
    grid["width"] = width;
    grid["height"] = height;
    grid["layout"] = "row-major";
    grid["rowOrder"] = "north-to-south";
    grid["columnOrder"] = "west-to-east";
    grid["firstLongitude"] = first_longitude;
    grid["firstLatitude"] = first_latitude;
    grid["longitudeStep"] = longitude_step;
    grid["latitudeStep"] = latitude_step;
    grid["wrapLongitude"] = wraps();
    return grid;
}

GridInfo snap_global_longitudes(const GridInfo& grid) {
    // The negated test also leaves the grid unchanged for a NaN product; the tolerance is a
    // thousandth of a step, far wider than the 1e-6 of wraps().
    if (!(std::abs(grid.longitude_step * static_cast<double>(grid.width) - 360.0) <=
          grid.longitude_step * 0.001))
        return grid;
    GridInfo out = grid;
    const double e = 360.0 / static_cast<double>(grid.width);
    // The step becomes exactly 360 / width either way (1440 columns of 0.2500001 give 0.25); the
    // origin moves to the nearest multiple of it only if that moves it by at most a thousandth of
    // a step.
    const double f = e * std::floor(grid.first_longitude / e + 0.5);
    if (std::abs(f - grid.first_longitude) <= e * 0.001) out.first_longitude = f;
    out.longitude_step = e;
    return out;
}

GridInfo snap_regional_steps(const GridInfo& grid) {
    if (grid.wraps()) return grid;
    GridInfo out = grid;
    const Axis longitude = snap_axis({grid.longitude_step, grid.width, grid.first_longitude});
    const Axis latitude = snap_axis({grid.latitude_step, grid.height, grid.first_latitude});
    out.longitude_step = longitude.step;
    out.first_longitude = longitude.origin;
    out.latitude_step = latitude.step;
    out.first_latitude = latitude.origin;
    return out;
}

GridInfo normalize_longitudes(const GridInfo& grid) {
    if (!grid.wraps() || grid.first_longitude < -90) return grid;
    // f counts the steps from the first centre to the first centre at or east of 180: first 0,
    // step 1 and width 360 give f = 180, first longitude -180 and roll 180, so output column 0
    // takes raster column 180.
    const double f = std::ceil((180.0 - grid.first_longitude) / grid.longitude_step - 1e-9);
    if (!(f > 0 && f < static_cast<double>(grid.width))) return grid;
    GridInfo out = grid;
    out.first_longitude = grid.first_longitude + grid.longitude_step * f - 360.0;
    out.roll = grid.width - static_cast<std::uint64_t>(f);
    return out;
}

EncodeResult<GridInfo> crop_grid(const GridInfo& grid, const BoundingBox& bbox) {
    if (grid.crop) return conversion_error("a grid can only be cropped once");
    if (!(-90 <= bbox.south && bbox.south < 90 && bbox.south < bbox.north && bbox.north <= 90))
        return conversion_error("bbox latitudes must satisfy -90 <= south < north <= 90: {}",
                                render(bbox));
    if (!(std::abs(bbox.west) <= 360 && std::abs(bbox.east) <= 360))
        return conversion_error("bbox longitudes must be within [-360, 360]: {}", render(bbox));
    KIV_ASSIGN_OR_RETURN(const auto span, longitude_span(grid, bbox));
    KIV_ASSIGN_OR_RETURN(const auto columns, crop_columns(grid, bbox, span));
    KIV_ASSIGN_OR_RETURN(const auto rows, crop_rows(grid, bbox));

    double longitude =
        grid.longitude_step * static_cast<double>(columns.first) + grid.first_longitude;
    // Only a partial window is brought into [-180, 180): column 350 of a grid starting at 0 with
    // step 1 becomes -10, while a full-width crop keeps the computed longitude.
    if (columns.count < grid.width) longitude = wrap360(longitude + 180.0) - 180.0;

    GridInfo out = grid;
    out.crop =
        CropWindow{grid.width, grid.height, rows.first, columns.first, columns.count, rows.count};
    out.width = columns.count;
    out.height = rows.count;
    out.first_longitude = round10(longitude);
    out.first_latitude =
        round10(grid.first_latitude + grid.latitude_step * static_cast<double>(rows.first));
    return out;
}

double round10(double x) {
    // Prints with ten decimals and parses back: 0.1 + 0.2 prints as 0.3000000000 and returns 0.3;
    // if the parse fails or stops short, x comes back unchanged.
    const std::string text = fmt::format("{:.10f}", x);
    double parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc{} || end != text.data() + text.size()) return x;
    return parsed;
}

}  // namespace kiv
