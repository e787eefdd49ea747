/*
 * Reads a raster's projection from its WKT text and derives the grid a build uses from the
 * raster's geometry. raster_projection sorts the WKT: geographic text yields no projection, and
 * text naming the Lambert method goes to lambert_conformal_from_wkt. That function takes the
 * sphere from the first ELLIPSOID and the four cone angles from the PARAMETER entries, both found
 * with RE2 patterns. raster_grid checks rotation, matches the projection found against the
 * source's resample_step, and checks the axes. It then returns either the resampler's projected
 * grid or the snapped grid of pixel centres.
 */
#include "encode/input/projection_wkt.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/result.hpp"
#include "format/utf8.hpp"

namespace kiv {
namespace {

// A WKT parameter: its name and its numeric value.
const RE2& wkt_parameter() {
    // The value capture is an optional minus, then digits and dots, then an optional exponent. It
    // can take text such as 1.2.3 that is no number, which parse_number later refuses. A value
    // written with a leading plus does not match, so that parameter is skipped.
    static const RE2 pattern(R"re(PARAMETER\["([^"]+)",\s*(-?[0-9.]+(?:[eE][-+]?[0-9]+)?))re");
    return pattern;
}

// The first ellipsoid: its semi-major axis and inverse flattening.
const RE2& wkt_sphere() {
    // Only the two numbers after the ellipsoid's quoted name are captured: the semi-major axis,
    // then the inverse flattening.
    static const RE2 pattern(
        R"re(ELLIPSOID\["[^"]*",\s*(-?[0-9.]+(?:[eE][-+]?[0-9]+)?),\s*(-?[0-9.]+(?:[eE][-+]?[0-9]+)?))re");
    return pattern;
}

// The view covers the same bytes as the piece, so views taken from matches stay valid only while
// the caller's WKT does.
std::string_view view(re2::StringPiece piece) {
    return {piece.data(), piece.size()};
}

// The whole text as a 64-bit float, or none.
std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partial parse is refused: from_chars reads 1.2 out of 1.2.3 and stops short of the end.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

using Parameters = std::vector<std::pair<std::string_view, std::string_view>>;

// FindAndConsume moves `input` past each match, so every PARAMETER is collected in text order,
// duplicates included. The name and value views point into `wkt`.
Parameters parameters(std::string_view wkt) {
    Parameters out;
    re2::StringPiece input(wkt.data(), wkt.size());
    re2::StringPiece name, value;
    while (RE2::FindAndConsume(&input, wkt_parameter(), &name, &value))
        out.emplace_back(view(name), view(value));
    return out;
}

// The value of the first parameter named exactly `name`: none when there is no
// such parameter or its value does not parse.
std::optional<double> parameter(const Parameters& all, std::string_view name) {
    // Only the first parameter with the name counts: if its value fails to parse, the result is
    // none even when a later duplicate would parse.
    for (const auto& [key, value] : all)
        if (key == name) return parse_number(value);
    return std::nullopt;
}

// The code point at the start of well-formed UTF-8 `bytes`, `length` bytes long.
char32_t code_point(std::string_view bytes, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (length == 1) return byte(0);
    // The lead byte keeps 7 − length bits and each continuation byte adds 6. For C3 A9: 0x7F >> 2
    // = 0x1F, C3 & 0x1F = 3, and (3 << 6) | (A9 & 0x3F) = 0xE9.
    char32_t c = byte(0) & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(k) & 0x3F);
    return c;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Each leading UTF-8 sequence is decoded and dropped while it is White_Space, so non-ASCII spaces
// such as U+00A0 are skipped too. An invalid sequence ends the skip, and the text is returned from
// that point.
std::string_view skip_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto sequence = format::utf8_sequence(text);
        if (!sequence.valid || !is_white_space(code_point(text, sequence.length))) break;
        text.remove_prefix(sequence.length);
    }
    return text;
}

// At most the first `limit` bytes, cut back to a character boundary so that the
// message stays valid UTF-8.
std::string_view head(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    // A byte of the form 10xxxxxx is a continuation byte, so the cut lies inside a character and
    // moves back to its lead byte. text[cut] exists because the text is longer than `limit`. With
    // limit 80 and a two-byte character at bytes 79–80, the cut moves to 79.
    for (int back = 0;
         back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    return text.substr(0, cut);
}

// The regular grid of a geographic raster's pixel centres.
GridInfo pixel_centres(const RasterGeometry& raster) {
    const auto& g = raster.geotransform;
    GridInfo grid;
    grid.width = raster.width;
    grid.height = raster.height;
    // The geotransform holds the top-left corner and the pixel sizes, and the centres lie half a
    // step in. With g[0] = −180 and g[1] = 0.25, the first longitude is −179.875. g[5] is negative
    // for a raster that runs north to south.
    grid.first_longitude = g[0] + g[1] / 2;
    grid.first_latitude = g[3] + g[5] / 2;
    grid.longitude_step = g[1];
    grid.latitude_step = g[5];
    return grid;
}

}  // namespace

EncodeResult<LambertConformal> lambert_conformal_from_wkt(std::string_view wkt) {
    constexpr std::string_view sphere_only =
        "Lambert conformal grids are supported on a sphere only";
    re2::StringPiece axis, flattening;
    // The first ELLIPSOID anywhere in the text is used. Without one, the WKT gets the same
    // sphere-only refusal as a flattened ellipsoid.
    if (!RE2::PartialMatch(re2::StringPiece(wkt.data(), wkt.size()), wkt_sphere(), &axis,
                           &flattening))
        return conversion_error(std::string(sphere_only));
    const auto radius = parse_number(view(axis));
    if (!radius) return conversion_error("invalid sphere radius");
    const auto inverse_flattening = parse_number(view(flattening));
    if (!inverse_flattening) return conversion_error("invalid sphere flattening");
    // An inverse flattening of 0 is how WKT writes a sphere; any other value is a flattened
    // ellipsoid.
    if (*inverse_flattening != 0) return conversion_error(std::string(sphere_only));

    const Parameters all = parameters(wkt);
    LambertConformal cone{.radius = *radius};
    // The table binds each required WKT name to the cone field it fills, so one loop fills all
    // four and refuses the first missing one in this order.
    const std::pair<std::string_view, double*> angles[] = {
        {"Latitude of 1st standard parallel", &cone.first_parallel},
        {"Latitude of 2nd standard parallel", &cone.second_parallel},
        {"Latitude of false origin", &cone.origin_latitude},
        {"Longitude of false origin", &cone.origin_longitude},
    };
    for (const auto& [name, field] : angles) {
        const auto value = parameter(all, name);
        if (!value) return conversion_error("Lambert conformal WKT lacks '{}'", name);
        *field = *value;
    }
    // A false easting or northing may be absent. Only a present, parsable, nonzero value refuses;
    // an unparsable one counts as absent.
    for (const std::string_view name : {"Easting at false origin", "Northing at false origin"}) {
        const auto value = parameter(all, name);
        if (value && *value != 0)
            return conversion_error("Lambert conformal grids with a false origin are unsupported");
    }
    return cone;
}

EncodeResult<std::optional<LambertConformal>> raster_projection(std::string_view wkt) {
    const std::string_view rest = skip_white_space(wkt);
    // The geographic test looks only at the text after leading white space, while the method
    // search below scans the whole WKT. So the method name may appear anywhere, for example nested
    // inside a projected CRS.
    if (rest.empty() || rest.starts_with("GEOGCRS") || rest.starts_with("GEOGCS"))
        return std::optional<LambertConformal>{};
    if (wkt.find(lambert_conformal_method) == std::string_view::npos)
        return conversion_error("unsupported map projection (only {} on a sphere is): {}",
                                lambert_conformal_method, head(wkt, 80));
    KIV_ASSIGN_OR_RETURN(LambertConformal cone, lambert_conformal_from_wkt(wkt));
    return std::optional<LambertConformal>(cone);
}

EncodeResult<GridInfo> raster_grid(std::string_view name, const RasterGeometry& raster,
                                   std::string_view wkt, const SourceSpec& spec) {
    KIV_TRY(check_unrotated(raster, name));
    KIV_ASSIGN_OR_RETURN(const std::optional<LambertConformal> cone, raster_projection(wkt));
    // The raster's projection and the source's resample_step must agree: a projection needs a step
    // and a geographic raster must have none.
    if (!cone && spec.resample_step)
        return conversion_error("{} is a regular grid, but this source declares a projected one",
                                name);
    if (cone && !spec.resample_step)
        return conversion_error("{} is on a map projection, which this source does not declare",
                                name);
    KIV_TRY(check_axis_directions(raster, name));
    // A projected grid is never thinned; thin_factor applies only to the geographic path below.
    if (cone) return projected_grid(*cone, raster, *spec.resample_step);

    // Calls run innermost first: global longitudes are snapped, then regional steps, then
    // longitudes normalised.
    GridInfo grid =
        normalize_longitudes(snap_regional_steps(snap_global_longitudes(pixel_centres(raster))));
    if (spec.thin_factor) return grid.downsampled(*spec.thin_factor, name);
    return grid;
}

}  // namespace kiv
