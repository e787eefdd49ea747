#include "encode/input/grib2_latlon_grid.hpp"

#include <algorithm>
#include <cmath>

#include "encode/input/grib2_sections.hpp"

namespace kiv::grib2 {
namespace {

constexpr std::uint32_t kSignBit = 0x80000000u;
constexpr std::size_t kTemplateEnd = 72;  // the scanning mode, last octet read

bool is_latlon(std::span<const std::uint8_t> grid) {
    return grid.size() >= kTemplateEnd && Octets(grid).u16(13) == 0;
}

}  // namespace

std::optional<LatLonRaster> latlon_raster(std::span<const std::uint8_t> grid) {
    if (!is_latlon(grid)) return std::nullopt;
    const Octets s(grid);
    const std::uint32_t columns = s.u32(31), rows = s.u32(35);
    const std::uint32_t angle = s.u32(39), subdivision = s.u32(43);
    const std::uint32_t unsigned_raw[] = {s.u32(51), s.u32(60), s.u32(64), s.u32(68)};
    if (columns == 0 || (columns & kSignBit) != 0) return std::nullopt;
    if (std::ranges::any_of(unsigned_raw, [](std::uint32_t v) { return (v & kSignBit) != 0; }))
        return std::nullopt;
    double unit = 1e-6;
    if (angle != 0) {
        if (subdivision == 0 || ((angle | subdivision) & kSignBit) != 0) return std::nullopt;
        unit = static_cast<double>(angle) / static_cast<double>(subdivision);
    }
    const double first_lon = unsigned_raw[0] * unit;
    const double last_lon = unsigned_raw[1] * unit;
    double dx = unsigned_raw[2] * unit;
    const double dy = unsigned_raw[3] * unit;
    const double first_lat = static_cast<double>(sign_magnitude32(s.u32(47))) * unit;
    const double last_lat = static_cast<double>(sign_magnitude32(s.u32(56))) * unit;
    // Resolution flags: a grid that gives only the j increment uses it for i too.
    if ((s.u8(55) & 0x30) == 0x10) dx = dy;

    const double n = columns;
    double step_x = columns == 1           ? dx
                    : first_lon > last_lon ? (360.0 - (first_lon - last_lon)) / (n - 1)
                                           : (last_lon - first_lon) / (n - 1);
    const double north = std::max(first_lat, last_lat), south = std::min(first_lat, last_lat);
    double step_y = rows == 1 ? dy : (north - south) / (static_cast<double>(rows) - 1);
    // The driver trusts the first and last points to within GRIB1's precision only.
    if (step_x < 0 || std::fabs(step_x - dx) > 0.002) step_x = dx;
    if (step_y < 0 || std::fabs(step_y - dy) > 0.002) step_y = dy;

    // A global grid that reaches 180° from its west is rewrapped there, and presented as
    // starting at -180° whatever its first column's longitude; a grid that starts east of
    // 180° is moved a turn west.
    double west = first_lon;
    std::uint64_t split = 0;
    const bool reaches_180 = first_lon + step_x >= 180 || last_lon - step_x >= 180;
    const bool closes_circle = !(step_x * n > 360) && std::fabs(360 - step_x * n) < step_x / 4;
    const double column = std::ceil((180 - first_lon) / step_x);
    if (reaches_180 && closes_circle && first_lon <= 180 && column < n) {
        split = static_cast<std::uint64_t>(column);
        west = -180;
    } else if (west > 180) {
        west -= 360;
    }
    LatLonRaster out;
    out.raster.geotransform = {west - step_x / 2, step_x, 0, north + step_y / 2, 0, -step_y};
    out.raster.width = columns;
    out.raster.height = rows;
    out.split_column = split;
    return out;
}

std::optional<std::uint64_t> antimeridian_split(std::span<const std::uint8_t> grid) {
    if (!is_latlon(grid)) return 0;
    const auto raster = latlon_raster(grid);
    if (!raster) return std::nullopt;
    return raster->split_column;
}

}  // namespace kiv::grib2
