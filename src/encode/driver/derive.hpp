#pragma once

// Variables computed frame by frame from other planes of the same frame, and
// the naming rules that say which ids make up a vector, composite or derived
// variable. Inputs arrive finished and in registry units: winds in m/s,
// temperatures in degrees C, isobaric specific humidity in g/kg, heights in m,
// wave directions in degrees, precipitation flags 0 or 1.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encode/catalog/sources.hpp"
#include "encode/errors.hpp"
#include "encode/model/grid.hpp"

namespace kiv {

// A frame's planes, in order, by variable id.
using PlaneList = std::vector<std::pair<std::string, std::vector<double>>>;
// The grid of every variable that can appear in a frame.
using GridList = std::span<const std::pair<std::string, GridInfo>>;

// ---- Naming ----------------------------------------------------------------
// Level-suffixed ids are a prefix and a pressure level in hPa written as an
// unsigned decimal (an optional "+", one or more digits, at most 32 bits).

// The (u id, v id) of a vector bundle, or none.
std::optional<std::pair<std::string, std::string>> vector_components(std::string_view bundle);
// The member ids of a composite bundle, or none.
std::optional<std::vector<std::string>> composite_components(std::string_view bundle);
// The ids a vector bundle is read or derived from; a bundle that is not a
// vector is its own input.
std::vector<std::string> vector_input_ids(std::string_view bundle);
// The ids a derived scalar is computed from, or none for a variable read from input.
std::optional<std::vector<std::string>> derived_scalar_inputs(std::string_view id);

// The level of "cat" + 200, 250 or 300.
std::optional<std::uint32_t> cat_level(std::string_view id);
// The level of "thetae" + one of the eight pressure levels.
std::optional<std::uint32_t> theta_e_level(std::string_view id);
// The level of "qflux" + one of the eight pressure levels.
std::optional<std::uint32_t> vapour_flux_level(std::string_view id);
// Whether a vector bundle is derived from other fields (the wave partitions
// from heights and directions, the vapour fluxes from winds and humidity).
bool is_derived_vector(std::string_view bundle);

// ---- Derivations -----------------------------------------------------------
// Each works over the shorter of its input planes and returns new planes.

struct VectorPlanes {
    std::vector<double> u;
    std::vector<double> v;
};

// A vector of the wave height's length pointing opposite to the direction the
// waves come from (degrees).
VectorPlanes derive_wave_vector(std::span<const double> height, std::span<const double> direction);

// One component of the horizontal water-vapour flux, q * wind / g: with q in
// g/kg and the wind in m/s, in g/(cm hPa s).
std::vector<double> derive_vapour_flux(std::span<const double> humidity,
                                       std::span<const double> wind);

// Equivalent potential temperature (K) on `level` hPa from the temperature (C)
// and the specific humidity (g/kg), by Bolton's (1980) formulas.
std::vector<double> derive_theta_e(std::span<const double> temperature,
                                   std::span<const double> humidity, std::uint32_t level);

// The precipitation type (GRIB2 code table 4.201) from the categorical flags
// crain, cfrzr, cicep and csnow; the later flag wins. Refuses a frame without
// one of them: "missing {} plane for ptype".
EncodeResult<std::vector<double>> derive_ptype(const PlaneList& planes);

// Everything the clear-air turbulence index needs, on the grid before any crop.
struct CatPlanes {
    std::vector<std::pair<std::string, std::span<const double>>> planes;
    std::vector<double> latitudes;  // of every row, north first
    std::uint64_t height = 0;
    std::uint64_t width = 0;
    double longitude_step = 0;
    double latitude_step = 0;  // negative
    bool wraps = false;        // column 0 and column width - 1 are neighbours

    // The plane `name`, or "missing {} plane for the turbulence index".
    EncodeResult<std::span<const double>> plane(std::string_view name) const;
};

// Ellrod's TI1 (deformation times vertical wind shear, s^-2) on level L, with
// the shear between the levels of its level table, and a mask of the cells it
// is computed for: every row but the first and last and those poleward of 85
// degrees, and every column but the first and last unless the grid wraps.
struct TurbulenceIndex {
    std::vector<double> index;
    std::vector<bool> computed;
};
TurbulenceIndex ellrod_ti1(const CatPlanes& planes, std::span<const double> u,
                           std::span<const double> v, std::span<const double> u_upper,
                           std::span<const double> v_upper, std::span<const double> z_upper,
                           std::span<const double> u_lower, std::span<const double> v_lower,
                           std::span<const double> z_lower);

// The eddy dissipation rate (m^(2/3)/s) of the "cat" variable `id` on the
// uncropped grid, from TI1 calibrated by the mean and spread of its logarithm;
// rates below 0.1 are 0.
EncodeResult<std::vector<double>> derive_cat(std::string_view id, const CatPlanes& planes,
                                             double mean, double spread);

// ---- A frame's derived planes -----------------------------------------------

// The latitude of every row of `grid` before its crop, north first.
std::vector<double> uncropped_latitudes(const GridInfo& grid);

// The plane `input` of the derived variable `id`: its uncropped copy among
// `full_planes` when there is one, else its plane in `planes`.
EncodeResult<std::span<const double>> derive_cat_plane(std::string_view input, std::string_view id,
                                                       const PlaneList& planes,
                                                       const PlaneList& full_planes);

// Appends the (u, v) planes of every derived vector bundle (waves and vapour
// flux), in the order given.
EncodeResult<void> derive_vector_bundles(PlaneList& planes, std::span<const std::string> bundles);

// Appends the plane of every derived scalar (ptype, thetae and cat), in the
// order given. `full_planes` holds the uncropped copies of the turbulence
// inputs of a cropped grid; `calibration` is the source's.
EncodeResult<void> derive_scalars(PlaneList& planes, const PlaneList& full_planes,
                                  std::span<const std::string> scalars, GridList grids,
                                  std::span<const CatCalibration> calibration);

}  // namespace kiv
