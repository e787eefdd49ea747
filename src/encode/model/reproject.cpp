/*
 * Implements a spherical Lambert conformal conic projection and builds bilinear resamplers from a
 * projected raster onto a snapped latitude/longitude grid. build_resampler inverse-projects the
 * raster's border to find its footprint and sizes the target grid. It then forward-projects each
 * target cell centre to a fractional source index, storing a top-left corner and two weights per
 * cell. Resampler::apply reuses those tables for every plane, and projected_grid builds one from a
 * raster geotransform after rounding it with round3.
 */
#include "encode/model/reproject.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "format/result.hpp"

namespace kiv {
namespace {

constexpr double degrees_to_radians = 0.017453292519943295;
constexpr double radians_to_degrees = 57.29577951308232;
constexpr double quarter_pi = 0.7853981633974483;
constexpr double half_pi = 1.5707963267948966;

// tan(pi/4 + phi/2): the conformal latitude's stretch, phi in radians.
double stretch(double phi) {
    return std::tan(quarter_pi + phi / 2);
}

// A fractional source index clamped onto [0, last]; NaN (a target cell whose
// centre does not project) lands on the first cell rather than indexing nowhere.
double clamp_index(double index, double last) {
    // Comparisons with NaN are false, so NaN fails both tests and returns 0.0, just as values
    // below zero are lifted to 0.
    if (index > last) return last;
    return index > 0 ? index : 0.0;
}

}  // namespace

LambertProjection::LambertProjection(const LambertConformal& cone)
    : radius_(cone.radius), origin_longitude_(cone.origin_longitude) {
    const double phi1 = cone.first_parallel * degrees_to_radians;
    const double phi2 = cone.second_parallel * degrees_to_radians;
    // With equal parallels the cone is tangent and the ratio formula would be log(1) / log(1),
    // zero over zero, so n is the sine of that parallel instead.
    n_ = phi1 == phi2
             ? std::sin(phi1)
             : std::log(std::cos(phi1) / std::cos(phi2)) / std::log(stretch(phi2) / stretch(phi1));
    const double f = std::cos(phi1) * std::pow(stretch(phi1), n_) / n_;
    radius_f_ = radius_ * f;
    // rho0 places the false origin: forward subtracts r cos(theta) from it, so origin latitude and
    // longitude (r = rho0, theta = 0) map to (0, 0).
    rho0_ = rho(cone.origin_latitude);
}

double LambertProjection::rho(double latitude) const {
    return radius_f_ / std::pow(stretch(latitude * degrees_to_radians), n_);
}

double LambertProjection::theta(double longitude) const {
    return n_ * ((longitude - origin_longitude_) * degrees_to_radians);
}

LambertProjection::Projected LambertProjection::forward(double longitude, double latitude) const {
    const double r = rho(latitude);
    const double t = theta(longitude);
    return {r * std::sin(t), rho0_ - r * std::cos(t)};
}

LambertProjection::Geographic LambertProjection::inverse(double x, double y) const {
    const double dy = rho0_ - y;
    // r takes the sign of n, as R F does through its division by n, so the ratio raised to 1/n
    // below is positive for a northern or a southern cone.
    const double r = std::copysign(std::sqrt(x * x + dy * dy), n_);
    // A southern cone (n < 0) has rho and rho0 negative, so the angle about the
    // apex is read from the negated offsets; for n > 0 both forms agree.
    const double t = n_ > 0 ? std::atan2(x, dy) : std::atan2(-x, -dy);
    const double phi = 2 * std::atan(std::pow(radius_f_ / r, 1 / n_)) - half_pi;
    return {t / n_ * radians_to_degrees + origin_longitude_, phi * radians_to_degrees};
}

EncodeResult<std::vector<double>> Resampler::apply(std::span<const double> plane) const {
    const std::uint64_t w = source.width;
    // The width test comes first so the modulo never divides by zero. The plane must hold exactly
    // width x height values.
    if (w == 0 || plane.size() % w != 0 || plane.size() / w != source.height)
        return conversion_error("resampler expected a {}x{} plane, got {} values", source.width,
                                source.height, plane.size());
    const std::size_t cells = corner_columns.size();
    std::vector<double> out(cells);
    const double* in = plane.data();
    const std::uint64_t* columns = corner_columns.data();
    const std::uint64_t* rows = corner_rows.data();
    const double* fxs = column_fractions.data();
    const double* fys = row_fractions.data();
    double* o = out.data();
    for (std::size_t j = 0; j < cells; ++j) {
        // p points at the top-left corner, p[1] at the next column and p[w] at the next row.
        // build_resampler keeps corners at most width - 2 and height - 2, so p[w + 1] stays inside
        // the plane.
        const double* p = in + rows[j] * w + columns[j];
        const double fx = fxs[j], fy = fys[j];
        const double top = (1 - fx) * p[0] + fx * p[1];
        const double bottom = (1 - fx) * p[w] + fx * p[w + 1];
        o[j] = (1 - fy) * top + fy * bottom;
    }
    return out;
}

EncodeResult<Resampler> build_resampler(const LambertGrid& grid, double step) {
    const std::uint64_t w = grid.width, h = grid.height;
    // Bilinear interpolation needs a corner plus its right and lower neighbours, hence at least
    // two cells each way.
    if (w < 2 || h < 2)
        return conversion_error(
            "a projected grid needs at least two rows and two columns to resample");
    if (!(step > 0) || !std::isfinite(step))
        return conversion_error("resample step must be a positive number of degrees, not {}", step);
    const LambertProjection projection(grid.cone);

    // Only the border is projected back: the cone maps the raster's edges onto the
    // edges of its footprint, so they bound it.
    double min_longitude = std::numeric_limits<double>::infinity();
    double max_longitude = -min_longitude, min_latitude = min_longitude,
           max_latitude = -min_longitude;
    const auto visit = [&](std::uint64_t column, std::uint64_t row) {
        const auto point =
            projection.inverse(grid.first_x + static_cast<double>(column) * grid.x_step,
                               grid.first_y - static_cast<double>(row) * grid.y_step);
        if (!std::isnan(point.longitude)) {
            min_longitude = std::min(min_longitude, point.longitude);
            max_longitude = std::max(max_longitude, point.longitude);
        }
        if (!std::isnan(point.latitude)) {
            min_latitude = std::min(min_latitude, point.latitude);
            max_latitude = std::max(max_latitude, point.latitude);
        }
    };
    for (std::uint64_t j = 0; j < w; ++j) {
        visit(j, 0);
        visit(j, h - 1);
    }
    for (std::uint64_t i = 1; i + 1 < h; ++i) {
        visit(0, i);
        visit(w - 1, i);
    }
    // A degenerate cone (parallels mirrored about the equator, a radius that is
    // not a number) projects nowhere; refuse it instead of sizing a grid from infinities.
    if (!std::isfinite(min_longitude) || !std::isfinite(max_longitude) ||
        !std::isfinite(min_latitude) || !std::isfinite(max_latitude))
        return conversion_error("the projected grid's border does not map onto the globe");

    const double s = step;
    // Snaps outward to multiples of the step. With step 0.25, min_longitude -10.1 gives a =
    // floor(-40.4) = -41, so the first longitude is -10.25. max_longitude 5.05 gives ceil(20.2) =
    // 21, so columns = 21 + 41 + 1 = 63. Latitudes snap the same way from the north.
    const double a = std::floor(min_longitude / s);
    const double b = std::ceil(max_latitude / s);
    const double columns = std::ceil(max_longitude / s) - a + 1;
    // A target grid spanning more than 360 degrees of longitude is refused rather than resampled.
    if (s * columns > 360)
        return conversion_error("a projected source wider than the globe cannot be regridded");
    const double rows = b - std::floor(min_latitude / s) + 1;

    Resampler out;
    out.source = grid;
    out.width = static_cast<std::uint64_t>(columns);
    out.height = static_cast<std::uint64_t>(rows);
    out.first_longitude = round10(s * a);
    out.first_latitude = round10(s * b);
    out.step = s;

    // Separable: rho depends on the target row alone, theta on the target column.
    std::vector<double> rho_rows(out.height);
    for (std::uint64_t i = 0; i < out.height; ++i)
        rho_rows[i] = projection.rho(out.first_latitude - static_cast<double>(i) * s);
    std::vector<double> sines(out.width), cosines(out.width);
    for (std::uint64_t k = 0; k < out.width; ++k) {
        const double t = projection.theta(out.first_longitude + static_cast<double>(k) * s);
        sines[k] = std::sin(t);
        cosines[k] = std::cos(t);
    }

    const std::size_t cells = out.width * out.height;
    out.corner_columns.resize(cells);
    out.corner_rows.resize(cells);
    out.column_fractions.resize(cells);
    out.row_fractions.resize(cells);
    const double rho0 = projection.rho0();
    const double last_column = static_cast<double>(w - 1), last_row = static_cast<double>(h - 1);
    const double max_c0 = static_cast<double>(w - 2), max_r0 = static_cast<double>(h - 2);
    std::size_t j = 0;
    for (std::uint64_t i = 0; i < out.height; ++i) {
        const double r_i = rho_rows[i];
        for (std::uint64_t k = 0; k < out.width; ++k, ++j) {
            const double x = r_i * sines[k];
            const double y = rho0 - r_i * cosines[k];
            // Each target point becomes a fractional source index; rows count southward, hence
            // first_y - y. Points outside the raster are clamped onto its edge, so they take edge
            // values rather than NaN.
            const double c = clamp_index((x - grid.first_x) / grid.x_step, last_column);
            const double r = clamp_index((grid.first_y - y) / grid.y_step, last_row);
            // Capping the corner at w - 2 still reaches the last column, with weight 1: for w = 10
            // a target at c = 9 gets corner 8 and fraction 1.
            const double c0 = std::min(std::floor(c), max_c0);
            const double r0 = std::min(std::floor(r), max_r0);
            out.corner_columns[j] = static_cast<std::uint64_t>(c0);
            out.corner_rows[j] = static_cast<std::uint64_t>(r0);
            out.column_fractions[j] = c - c0;
            out.row_fractions[j] = r - r0;
        }
    }
    return out;
}

double round3(double x) {
    // Rounds through text: 1234.56789 prints as "1234.568" and parses back to the double nearest
    // that decimal. If parsing fails or stops early, the input is returned unchanged.
    const std::string text = fmt::format("{:.3f}", x);
    double parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc{} || end != text.data() + text.size()) return x;
    return parsed;
}

EncodeResult<void> check_unrotated(const RasterGeometry& raster, std::string_view name) {
    const auto& g = raster.geotransform;
    // g[2] and g[4] are the geotransform's rotation terms; any nonzero value is refused.
    if (g[2] != 0 || g[4] != 0) return conversion_error("rotated grids are unsupported: {}", name);
    return {};
}

EncodeResult<void> check_axis_directions(const RasterGeometry& raster, std::string_view name) {
    const auto& g = raster.geotransform;
    if (!(g[1] > 0 && g[5] < 0))
        return conversion_error("grid must run west-to-east and north-to-south: {}", name);
    return {};
}

EncodeResult<GridInfo> projected_grid(const LambertConformal& cone, const RasterGeometry& raster,
                                      double step) {
    const auto& g = raster.geotransform;
    const double x0 = round3(g[0]), dx = round3(g[1]), y0 = round3(g[3]), dy = round3(g[5]);
    // The geotransform origin is the top-left corner, so adding half a step gives the centre of
    // the first cell. Since dy is negative, y_step = -dy is the positive southward spacing.
    const LambertGrid source{cone, raster.width, raster.height, x0 + dx / 2, y0 + dy / 2, dx, -dy};
    KIV_ASSIGN_OR_RETURN(Resampler resampler, build_resampler(source, step));
    GridInfo grid;
    grid.width = resampler.width;
    grid.height = resampler.height;
    grid.first_longitude = resampler.first_longitude;
    grid.first_latitude = resampler.first_latitude;
    grid.longitude_step = step;
    grid.latitude_step = -step;
    // The resampler is held through a shared pointer to const, so copies of the GridInfo share one
    // set of tables.
    grid.resampler = std::make_shared<const Resampler>(std::move(resampler));
    return grid;
}

}  // namespace kiv
