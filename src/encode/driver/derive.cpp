/*
 * Computes the planes of derived variables for one frame, and decides from the spelling of an id
 * alone whether it names a vector, composite or derived bundle. Id parsing goes through
 * level_suffix and the small fixed tables below. derive_vector_bundles and derive_scalars are the
 * entry points; each appends new planes to the caller's PlaneList in the order the ids are given,
 * so later ids can read planes appended for earlier ones. Clear-air turbulence is computed on the
 * uncropped grid, preferring inputs from full_planes, and is cropped only at the end. A failing id
 * stops its loop with a conversion error, and planes already appended for earlier ids stay in the
 * list.
 */
#include "encode/driver/derive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "format/result.hpp"

namespace kiv {
namespace {

constexpr double gravity = 9.80665;         // m/s^2
constexpr double earth_radius = 6371000.0;  // m
constexpr double degrees_to_radians = 0.017453292519943295;
constexpr double ln_smallest_index = -27.631021115928547;  // ln 1e-12

// Only these levels are accepted after the thetae, qflux and wind prefixes. Any other number, such
// as wind400, parses but is treated as not a level id.
constexpr std::array<std::uint32_t, 8> pressure_levels = {200, 250, 300, 500, 700, 850, 925, 1000};

struct WaveRow {
    std::string_view bundle, height, direction, u, v;
};
// Each row names a wave bundle, its height and direction inputs, and the u and v ids its derived
// vector is stored under. wave_row searches it by bundle.
constexpr std::array<WaveRow, 3> wave_table = {{
    {"wave", "htsgw", "dirpw", "uwave", "vwave"},
    {"windwave", "wvhgt", "wvdir", "uwindwave", "vwindwave"},
    {"swell", "swhgt", "swdir", "uswell", "vswell"},
}};

// The index level L and the levels a (upper) and b (lower) of its wind shear.
struct CatLevels {
    // For 300 hPa the shear runs from 250 to 300, so the index level is also the lower shear
    // level. A level missing from cat_table makes cat_level reject the id.
    std::uint32_t level, upper, lower;
};
constexpr std::array<CatLevels, 3> cat_table = {{
    {300, 250, 300},
    {250, 200, 300},
    {200, 200, 250},
}};

struct CompositeRow {
    std::string_view bundle;
    std::array<std::string_view, 3> members;
    std::size_t count;
};
// count says how many leading entries of members are used. The single-member rows leave their
// other two slots empty and never read.
constexpr std::array<CompositeRow, 4> composite_table = {{
    {"truecolor", {"truer", "trueg", "trueb"}, 3},
    {"dustrgb", {"dustr", "dustg", "dustb"}, 3},
    {"dustcf", {"dustcf"}, 1},
    {"dawnix", {"dawnix"}, 1},
}};

const WaveRow* wave_row(std::string_view bundle) {
    for (const auto& row : wave_table)
        if (row.bundle == bundle) return &row;
    return nullptr;
}

const CatLevels* cat_row(std::uint32_t level) {
    for (const auto& row : cat_table)
        if (row.level == level) return &row;
    return nullptr;
}

// The level after `prefix`: an optional "+", then digits only, within 32 bits.
std::optional<std::uint32_t> level_suffix(std::string_view id, std::string_view prefix) {
    // With prefix "wind", both "wind500" and "wind+500" give 500, while "wind", "wind+" and
    // "wind5a" give none.
    if (!id.starts_with(prefix)) return std::nullopt;
    std::string_view digits = id.substr(prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        // The check runs after every digit, so at most one digit past the 32-bit limit is ever
        // added. The 64-bit accumulator therefore cannot overflow before the value is rejected.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Narrows level_suffix to the eight pressure levels, so "thetae400" gives none even though it
// parses.
std::optional<std::uint32_t> pressure_level(std::string_view id, std::string_view prefix) {
    const auto level = level_suffix(id, prefix);
    if (level && std::ranges::find(pressure_levels, *level) != pressure_levels.end()) return level;
    return std::nullopt;
}

// A linear search that returns the first plane with this id, so a duplicate appended later is
// never seen. The pointer may be invalidated when the list is next appended to.
const std::vector<double>* find_plane(const PlaneList& planes, std::string_view id) {
    for (const auto& [key, plane] : planes)
        if (key == id) return &plane;
    return nullptr;
}

// The plane `input` of the derived variable `id`, or "missing {} plane for {}".
EncodeResult<std::span<const double>> input_plane(const PlaneList& planes, std::string_view input,
                                                  std::string_view id) {
    if (const auto* plane = find_plane(planes, input)) return std::span<const double>(*plane);
    return conversion_error("missing {} plane for {}", input, id);
}

// Returns the first grid whose id matches, or null when none does.
const GridInfo* find_grid(GridList grids, std::string_view id) {
    for (const auto& [key, grid] : grids)
        if (key == id) return &grid;
    return nullptr;
}

EncodeResult<std::vector<double>> derive_cat_scalar(std::string_view id, std::uint32_t level,
                                                    const PlaneList& planes,
                                                    const PlaneList& full_planes, GridList grids,
                                                    std::span<const CatCalibration> calibration) {
    // The grid of the upper-level u wind stands for the whole index. A calibration entry for this
    // level must exist before any plane is read.
    const CatLevels* levels = cat_row(level);
    if (!levels) return conversion_error("no clear-air turbulence index on {} hPa", level);
    const std::string grid_id = fmt::format("ugrd{}", levels->upper);
    const GridInfo* grid = find_grid(grids, grid_id);
    if (!grid) return conversion_error("no grid for {}", grid_id);
    const auto calibrated = std::ranges::find_if(
        calibration, [&](const CatCalibration& c) { return c.level == level; });
    if (calibrated == calibration.end())
        return conversion_error("the source publishes {} without a ln TI1 calibration for {} hPa",
                                id, level);

    CatPlanes cat;
    // The index is differenced over the full source grid, so a cropped grid contributes its source
    // dimensions and uncropped latitudes.
    cat.height = grid->crop ? grid->crop->source_height : grid->height;
    cat.width = grid->crop ? grid->crop->source_width : grid->width;
    cat.latitudes = uncropped_latitudes(*grid);
    cat.longitude_step = grid->longitude_step;
    cat.latitude_step = grid->latitude_step;
    // A grid wraps when width times step spans 360 degrees, for example 1440 columns at 0.25
    // degrees.
    cat.wraps = std::abs(-360.0 + static_cast<double>(cat.width) * grid->longitude_step) < 1e-6;
    // The id has already passed cat_level, so derived_scalar_inputs returns a list here.
    const std::vector<std::string> inputs = *derived_scalar_inputs(id);
    for (const std::string& input : inputs) {
        // Each input comes from full_planes when it is present there, else from planes. A missing
        // input ends the call with "missing {} plane for {}".
        KIV_ASSIGN_OR_RETURN(const auto plane, derive_cat_plane(input, id, planes, full_planes));
        cat.planes.emplace_back(input, plane);
    }
    KIV_ASSIGN_OR_RETURN(std::vector<double> rate,
                         derive_cat(id, cat, calibrated->mean, calibrated->spread));
    // The rate is cropped back to the frame's grid only after the whole uncropped index has been
    // computed.
    if (grid->crop) return grid->crop->take(rate);
    return rate;
}

}  // namespace

// Wave rows are checked first. Then come the fixed heights (wind10m gives ugrd10m and vgrd10m),
// then wind on a pressure level (wind500 gives ugrd500 and vgrd500), then vapour flux (qflux850
// gives uqflx850 and vqflx850).
std::optional<std::pair<std::string, std::string>> vector_components(std::string_view bundle) {
    if (const WaveRow* row = wave_row(bundle))
        return std::pair{std::string(row->u), std::string(row->v)};
    // The && evaluates substr(4) only after the first four characters match "wind", so a bundle
    // shorter than four characters never reaches it.
    for (const std::string_view height : {"10m", "80m", "100m"})
        if (bundle.substr(0, 4) == "wind" && bundle.substr(4) == height)
            return std::pair{fmt::format("ugrd{}", height), fmt::format("vgrd{}", height)};
    if (const auto level = pressure_level(bundle, "wind"))
        return std::pair{fmt::format("ugrd{}", *level), fmt::format("vgrd{}", *level)};
    if (const auto level = vapour_flux_level(bundle))
        return std::pair{fmt::format("uqflx{}", *level), fmt::format("vqflx{}", *level)};
    return std::nullopt;
}

std::optional<std::vector<std::string>> composite_components(std::string_view bundle) {
    for (const auto& row : composite_table)
        if (row.bundle == bundle)
            return std::vector<std::string>(row.members.begin(), row.members.begin() + row.count);
    return std::nullopt;
}

// The order matters to derive_vector_bundles, which reads humidity, u and v by position for a
// flux, and height then direction for waves. A plain vector yields its component ids, and any
// other id, such as "tmp500", returns only itself.
std::vector<std::string> vector_input_ids(std::string_view bundle) {
    if (const auto level = vapour_flux_level(bundle))
        return {fmt::format("spfh{}", *level), fmt::format("ugrd{}", *level),
                fmt::format("vgrd{}", *level)};
    if (const WaveRow* row = wave_row(bundle))
        return {std::string(row->height), std::string(row->direction)};
    if (auto components = vector_components(bundle))
        return {std::move(components->first), std::move(components->second)};
    return {std::string(bundle)};
}

std::optional<std::vector<std::string>> derived_scalar_inputs(std::string_view id) {
    if (id == "ptype") return std::vector<std::string>{"crain", "cfrzr", "cicep", "csnow"};
    // For cat300 the list is ugrd250, vgrd250, hgt250, ugrd300, vgrd300 and hgt300. The
    // index-level winds ugrd300 and vgrd300 are already present, so six ids remain.
    if (const auto level = cat_level(id)) {
        const CatLevels* levels = cat_row(*level);
        std::vector<std::string> inputs;
        // Winds and heights of the two shear levels, then the winds of the index level.
        const std::pair<std::string_view, std::uint32_t> wanted[] = {
            {"ugrd", levels->upper}, {"vgrd", levels->upper}, {"hgt", levels->upper},
            {"ugrd", levels->lower}, {"vgrd", levels->lower}, {"hgt", levels->lower},
            {"ugrd", levels->level}, {"vgrd", levels->level},
        };
        for (const auto& [field, l] : wanted) {
            std::string input = fmt::format("{}{}", field, l);
            // Only first occurrences are kept, so a level shared by the index and a shear level
            // adds its winds once.
            if (std::ranges::find(inputs, input) == inputs.end())
                inputs.push_back(std::move(input));
        }
        return inputs;
    }
    if (const auto level = theta_e_level(id))
        return std::vector<std::string>{fmt::format("tmp{}", *level),
                                        fmt::format("spfh{}", *level)};
    return std::nullopt;
}

std::optional<std::uint32_t> cat_level(std::string_view id) {
    const auto level = level_suffix(id, "cat");
    if (level && cat_row(*level)) return level;
    return std::nullopt;
}

std::optional<std::uint32_t> theta_e_level(std::string_view id) {
    return pressure_level(id, "thetae");
}

std::optional<std::uint32_t> vapour_flux_level(std::string_view id) {
    return pressure_level(id, "qflux");
}

bool is_derived_vector(std::string_view bundle) {
    return bundle == "wave" || bundle == "windwave" || bundle == "swell" ||
           vapour_flux_level(bundle).has_value();
}

// Computes u = -h sin(theta) and v = -h cos(theta). For example, a direction of 90 degrees with
// height 2 gives u = -2 and v close to 0, pointing west.
VectorPlanes derive_wave_vector(std::span<const double> height, std::span<const double> direction) {
    const std::size_t n = std::min(height.size(), direction.size());
    VectorPlanes out{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const double theta = direction[i] * degrees_to_radians;
        out.u[i] = -(height[i] * std::sin(theta));
        out.v[i] = std::cos(theta) * -height[i];
    }
    return out;
}

std::vector<double> derive_vapour_flux(std::span<const double> humidity,
                                       std::span<const double> wind) {
    const std::size_t n = std::min(humidity.size(), wind.size());
    std::vector<double> out(n);
    // Each cell is only scaled by 1/gravity, and the humidity stays in g/kg, so the result's units
    // come straight from the inputs.
    for (std::size_t i = 0; i < n; ++i) out[i] = humidity[i] * wind[i] / gravity;
    return out;
}

std::vector<double> derive_theta_e(std::span<const double> temperature,
                                   std::span<const double> humidity, std::uint32_t level) {
    // The level number is used directly as the pressure in hPa.
    const double p = static_cast<double>(level);
    const std::size_t n = std::min(temperature.size(), humidity.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The floor keeps both logarithms finite in dry air.
        const double s = std::max(humidity[i] / 1000, 1e-7);
        // s is the specific humidity in kg/kg, and r is the mixing ratio derived from it.
        const double r = s / (1 - s);
        // lambda is the log of the vapour pressure p*r/(r+0.622) relative to 6.112 hPa. The next
        // line inverts it for the dew point in kelvin.
        const double lambda = std::log(p * r / (r + 0.622) / 6.112);
        const double t_k = temperature[i] + 273.15;
        const double t_d = lambda * 243.5 / (17.67 - lambda) + 273.15;
        const double t_l = 1 / (1 / (t_d - 56) + std::log(t_k / t_d) / 800) + 56;
        // Here 1000 * r gives the mixing ratio in g/kg for both factors of the exponential.
        out[i] = t_k * std::pow(1000 / p, (1 - 0.28 * r) * 0.2854) *
                 std::exp((1000 * r * 0.00081 + 1) * (1000 * r * (3.376 / t_l - 0.00254)));
    }
    return out;
}

EncodeResult<std::vector<double>> derive_ptype(const PlaneList& planes) {
    constexpr std::array<std::pair<std::string_view, double>, 4> flags = {{
        {"crain", 1},
        {"cfrzr", 3},
        {"cicep", 8},
        {"csnow", 5},
    }};
    // All four flags must be present before any output is built, so a missing one returns an error
    // and no partial plane.
    std::array<const std::vector<double>*, 4> inputs{};
    for (std::size_t f = 0; f < flags.size(); ++f) {
        inputs[f] = find_plane(planes, flags[f].first);
        if (!inputs[f]) return conversion_error("missing {} plane for ptype", flags[f].first);
    }
    // out takes crain's length, and a shorter flag plane writes only its prefix. For example,
    // crain and csnow both positive at one cell give 5, because csnow is applied last.
    std::vector<double> out(inputs[0]->size(), 0.0);
    for (std::size_t f = 0; f < flags.size(); ++f) {
        const std::vector<double>& flag = *inputs[f];
        const std::size_t n = std::min(flag.size(), out.size());
        for (std::size_t i = 0; i < n; ++i)
            if (flag[i] > 0) out[i] = flags[f].second;
    }
    return out;
}

// Returns the first span whose name matches.
EncodeResult<std::span<const double>> CatPlanes::plane(std::string_view name) const {
    for (const auto& [key, values] : planes)
        if (key == name) return values;
    return conversion_error("missing {} plane for the turbulence index", name);
}

TurbulenceIndex ellrod_ti1(const CatPlanes& planes, std::span<const double> u,
                           std::span<const double> v, std::span<const double> u_upper,
                           std::span<const double> v_upper, std::span<const double> z_upper,
                           std::span<const double> u_lower, std::span<const double> v_lower,
                           std::span<const double> z_lower) {
    const std::size_t width = planes.width, height = planes.height;
    TurbulenceIndex out{std::vector<double>(width * height, 0.0),
                        std::vector<bool>(width * height, false)};
    // Without wrap, the first and last columns lack a neighbour and stay uncomputed. With wrap,
    // the modulo indexing below reaches across the seam. Fewer than two columns or three rows
    // returns an all-uncomputed result.
    const std::size_t first_column = planes.wraps ? 0 : 1;
    const std::size_t end_column = planes.wraps ? width : (width >= 2 ? width - 1 : 0);
    if (first_column >= end_column || height < 3) return out;
    // latitude_step is negative, so negating it gives a positive distance, in metres, across two
    // rows.
    const double dy2 = ((planes.latitude_step * -degrees_to_radians) * earth_radius) * 2;
    for (std::size_t k = 1; k + 1 < height; ++k) {
        const double latitude = planes.latitudes[k];
        // The !(<=) form also skips a row whose latitude is NaN.
        if (!(std::abs(latitude) <= 85)) continue;
        // With a 0.25 degree step on the equator, dx2 is about 55,597 m. It shrinks toward zero
        // near the poles.
        const double dx2 = ((degrees_to_radians * planes.longitude_step) *
                            (std::cos(latitude * degrees_to_radians) * earth_radius)) *
                           2;
        const std::size_t row = k * width, north = row - width, south = row + width;
        for (std::size_t c = first_column; c < end_column; ++c) {
            const std::size_t e = row + (c + 1) % width;
            const std::size_t w = row + (c + width - 1) % width;
            const std::size_t i = row + c;
            // These are centred differences. Rows run north first, so the north neighbour is the
            // row above, and v[north] minus v[south] over dy2 is the northward derivative.
            const double stretching = (u[e] - u[w]) / dx2 - (v[north + c] - v[south + c]) / dy2;
            const double shearing = (v[e] - v[w]) / dx2 + (u[north + c] - u[south + c]) / dy2;
            const double du = u_upper[i] - u_lower[i];
            const double dv = v_upper[i] - v_lower[i];
            double dz = z_upper[i] - z_lower[i];
            if (dz < 1) dz = 1;  // levels closer than a metre would blow the shear up
            out.index[i] = std::sqrt(shearing * shearing + stretching * stretching) *
                           (std::sqrt(du * du + dv * dv) / dz);
            out.computed[i] = true;
        }
    }
    return out;
}

EncodeResult<std::vector<double>> derive_cat(std::string_view id, const CatPlanes& planes,
                                             double mean, double spread) {
    const auto level = cat_level(id);
    if (!level) return conversion_error("{} is not a clear-air turbulence bundle", id);
    const CatLevels* levels = cat_row(*level);
    if (!levels) return conversion_error("no clear-air turbulence index on {} hPa", *level);
    // The north-first row order that ellrod_ti1 relies on requires a negative step, so a zero or
    // positive step is refused.
    if (!(planes.latitude_step < 0))
        return conversion_error("the clear-air turbulence index needs a north-to-south grid");
    // A centred difference needs at least three rows, and every row needs its own latitude.
    if (planes.height <= 2 || planes.height != planes.latitudes.size())
        return conversion_error("cannot difference a {}-row plane against {} latitudes",
                                planes.height, planes.latitudes.size());

    // This order fixes the argument order of ellrod_ti1: index-level winds first, then upper u, v
    // and height, then lower u, v and height.
    const std::array<std::string, 8> names = {
        fmt::format("ugrd{}", levels->level), fmt::format("vgrd{}", levels->level),
        fmt::format("ugrd{}", levels->upper), fmt::format("vgrd{}", levels->upper),
        fmt::format("hgt{}", levels->upper),  fmt::format("ugrd{}", levels->lower),
        fmt::format("vgrd{}", levels->lower), fmt::format("hgt{}", levels->lower),
    };
    std::array<std::span<const double>, 8> inputs;
    for (std::size_t p = 0; p < names.size(); ++p) {
        KIV_ASSIGN_OR_RETURN(inputs[p], planes.plane(names[p]));
    }
    const std::size_t n = inputs[0].size();
    // For example, width 1440 and height 721 need n = 1,038,240 points, and every other input must
    // match n exactly.
    const bool fits =
        planes.width == 0 ? n == 0 : n % planes.width == 0 && n / planes.width == planes.height;
    if (!fits)
        return conversion_error("a {}-point plane is not the {} x {} grid", n, planes.height,
                                planes.width);
    for (const auto& input : inputs)
        if (input.size() != n)
            return conversion_error("a {}-point plane is not the {} x {} grid", input.size(),
                                    planes.height, planes.width);

    const TurbulenceIndex ti1 = ellrod_ti1(planes, inputs[0], inputs[1], inputs[2], inputs[3],
                                           inputs[4], inputs[5], inputs[6], inputs[7]);
    // c and intercept fold the calibration into a line in ln TI1. When ln TI1 equals mean the rate
    // is exp(-2.572), about 0.076, which is below 0.1 and so written as 0.
    const double c = 0.5067 / spread;
    const double intercept = -2.572 - mean * c;
    std::vector<double> rate(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Cells outside the TI1 mask keep a rate of 0.
        if (!ti1.computed[i]) continue;
        const double x = ti1.index[i];
        // Calm air has an index of 0; it is taken as 1e-12 rather than ln 0.
        const double l = x < 1e-12 ? ln_smallest_index : std::log(x);
        const double edr = std::exp(intercept + c * l);
        rate[i] = edr < 0.1 ? 0.0 : edr;
    }
    return rate;
}

// With a crop, first_latitude belongs to the cropped first row. For example, with first_row 10,
// first_latitude 80 and step -0.25, source row 0 lies at 82.5.
std::vector<double> uncropped_latitudes(const GridInfo& grid) {
    const std::uint64_t height = grid.crop ? grid.crop->source_height : grid.height;
    const double first_row = grid.crop ? static_cast<double>(grid.crop->first_row) : 0.0;
    std::vector<double> latitudes(height);
    for (std::uint64_t k = 0; k < height; ++k)
        latitudes[k] =
            grid.first_latitude + (static_cast<double>(k) - first_row) * grid.latitude_step;
    return latitudes;
}

EncodeResult<std::span<const double>> derive_cat_plane(std::string_view input, std::string_view id,
                                                       const PlaneList& planes,
                                                       const PlaneList& full_planes) {
    if (const auto* full = find_plane(full_planes, input)) return std::span<const double>(*full);
    return input_plane(planes, input, id);
}

// Every input is looked up before the bundle kind is checked, so a plain wind bundle with a
// missing component reports the missing plane instead of "not a derived vector bundle".
EncodeResult<void> derive_vector_bundles(PlaneList& planes, std::span<const std::string> bundles) {
    for (const std::string& bundle : bundles) {
        std::vector<std::span<const double>> inputs;
        for (const std::string& input : vector_input_ids(bundle)) {
            KIV_ASSIGN_OR_RETURN(const auto plane, input_plane(planes, input, bundle));
            inputs.push_back(plane);
        }
        VectorPlanes vector;
        if (wave_row(bundle)) {
            vector = derive_wave_vector(inputs[0], inputs[1]);
        } else if (vapour_flux_level(bundle)) {
            // Both flux components share the humidity plane at inputs[0].
            vector = {derive_vapour_flux(inputs[0], inputs[1]),
                      derive_vapour_flux(inputs[0], inputs[2])};
        } else {
            // Plain wind bundles are read from input, never derived.
            return conversion_error("{} is not a derived vector bundle", bundle);
        }
        // Both accepted branches match a wave row or a qflux level, so vector_components returns a
        // pair here.
        auto [u_id, v_id] = *vector_components(bundle);
        planes.emplace_back(std::move(u_id), std::move(vector.u));
        planes.emplace_back(std::move(v_id), std::move(vector.v));
    }
    return {};
}

// The derivation is chosen by id, in this order: ptype, then a cat level, then a thetae level.
// Each reads planes as they stand, including planes appended for earlier ids in scalars.
EncodeResult<void> derive_scalars(PlaneList& planes, const PlaneList& full_planes,
                                  std::span<const std::string> scalars, GridList grids,
                                  std::span<const CatCalibration> calibration) {
    for (const std::string& id : scalars) {
        std::vector<double> plane;
        if (id == "ptype") {
            KIV_ASSIGN_OR_RETURN(plane, derive_ptype(planes));
        } else if (const auto level = cat_level(id)) {
            KIV_ASSIGN_OR_RETURN(
                plane, derive_cat_scalar(id, *level, planes, full_planes, grids, calibration));
        } else if (const auto level = theta_e_level(id)) {
            KIV_ASSIGN_OR_RETURN(const auto temperature,
                                 input_plane(planes, fmt::format("tmp{}", *level), id));
            KIV_ASSIGN_OR_RETURN(const auto humidity,
                                 input_plane(planes, fmt::format("spfh{}", *level), id));
            plane = derive_theta_e(temperature, humidity, *level);
        } else {
            return conversion_error("{} is not a derived scalar", id);
        }
        // The new plane is appended under its own id, so later scalars and the caller can find it.
        planes.emplace_back(id, std::move(plane));
    }
    return {};
}

}  // namespace kiv
