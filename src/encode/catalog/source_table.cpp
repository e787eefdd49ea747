// The 19 records of the source catalogue, constant-initialised, in catalogue order.

#include <algorithm>
#include <iterator>

#include "encode/catalog/sources.hpp"

namespace kiv {
namespace {

using std::string_view_literals::operator""sv;

// Forecast-hour schedules.
constexpr ForecastSegment hourly_to_120_then_3_hourly_to_240[] = {{120, 1}, {240, 3}};
// Written in the same form as hourly_to_120_then_3_hourly_to_240 above, whose name reads {120, 1},
// {240, 3} as hourly to 120 and then 3-hourly to 240. Across every schedule here, the first values
// of a schedule's segments rise from one segment to the next.
constexpr ForecastSegment ecmwf_schedule[] = {{144, 3}, {240, 6}};
// A single segment: aifs keeps one step size, 6, up to 360.
constexpr ForecastSegment aifs_schedule[] = {{360, 6}};
// Three segments, with first values 90 < 144 < 360. Only ifshres uses this schedule.
constexpr ForecastSegment ifshres_schedule[] = {{90, 1}, {144, 3}, {360, 6}};
// The base schedule of the hrrr record. The two arrays below fill the same record's
// .extended_cycles and .extended_schedule fields.
constexpr ForecastSegment hrrr_schedule[] = {{18, 1}};
// The four values 0, 6, 12 and 18 go into hrrr's .extended_cycles, beside hrrr_extended_schedule.
constexpr std::int32_t hrrr_extended_cycles[] = {0, 6, 12, 18};
constexpr ForecastSegment hrrr_extended_schedule[] = {{48, 1}};
// Only gefsaero uses this schedule: 3-hourly steps with a single segment.
constexpr ForecastSegment gefsaero_schedule[] = {{120, 3}};
// Read as hours, 6552 is 273 days (273 × 24). The cfs record also sets .first_hour = 6.
constexpr ForecastSegment cfs_schedule[] = {{6552, 6}};
// Paired with .first_hour = 1 in the brin record.
constexpr ForecastSegment brin_schedule[] = {{72, 1}};

// Resolution ladders.
constexpr std::uint64_t halves[] = {2};
// Every record uses halves except four groups: ifshres (this ladder), the five satellite records
// (satellite_ladder), and brin, which sets no ladder.
constexpr std::uint64_t ifshres_ladder[] = {2, 4};
// Shared by himawari, himawarijp, goeseast, goeswest and meteosat.
constexpr std::uint64_t satellite_ladder[] = {2, 4, 8};

// gfs
constexpr std::string_view gfs_variables[] = {
    "tmp2m",   "prate",   "ugrd10m", "vgrd10m", "prmsl",   "hgt1000", "hgt925",   "hgt850",
    "hgt700",  "hgt500",  "hgt300",  "hgt250",  "hgt200",  "tmp1000", "tmp925",   "tmp850",
    "tmp700",  "tmp500",  "tmp300",  "tmp250",  "tmp200",  "rh1000",  "rh925",    "rh850",
    "rh700",   "rh500",   "rh300",   "rh250",   "rh200",   "spfh850", "ugrd1000", "vgrd1000",
    "ugrd925", "vgrd925", "ugrd850", "vgrd850", "ugrd700", "vgrd700", "ugrd500",  "vgrd500",
    "ugrd300", "vgrd300", "ugrd250", "vgrd250", "ugrd200", "vgrd200", "ugrd100m", "vgrd100m",
    "gust",    "tcdc",    "lcdc",    "mcdc",    "hcdc",    "cape",    "cin",      "vis",
    "dpt2m",   "aptmp2m", "pwat",    "hpbl",    "crain",   "cfrzr",   "cicep",    "csnow",
    "vvel850", "vvel700", "vvel500", "tmpsfc",  "icec",    "icetk",   "orog",     "tsoil1",
    "tsoil2",  "tsoil3",  "tsoil4",  "soilw1",  "soilw2",  "soilw3",  "soilw4",   "htsgw",
    "perpw",   "dirpw",   "wvhgt",   "wvper",   "wvdir",   "swhgt",   "swper",    "swdir"};
// Bundle names are not a subset of the variable names. ptype, thetae850, cat300, cat250 and cat200
// appear here but not in gfs_variables. The three cat levels match the levels in
// gfs_cat_calibration.
constexpr std::string_view gfs_scalar_bundles[] = {
    "tmp2m",   "prate",   "ptype",   "prmsl",     "hgt1000", "hgt925",  "hgt850", "hgt700",
    "hgt500",  "hgt300",  "hgt250",  "hgt200",    "tmp1000", "tmp925",  "tmp850", "tmp700",
    "tmp500",  "tmp300",  "tmp250",  "tmp200",    "rh1000",  "rh925",   "rh850",  "rh700",
    "rh500",   "rh300",   "rh250",   "rh200",     "gust",    "tcdc",    "lcdc",   "mcdc",
    "hcdc",    "cape",    "cin",     "vis",       "dpt2m",   "aptmp2m", "pwat",   "hpbl",
    "vvel850", "vvel700", "vvel500", "thetae850", "cat300",  "cat250",  "cat200", "tmpsfc",
    "icec",    "icetk",   "htsgw",   "perpw",     "wvhgt",   "wvper",   "swhgt",  "swper",
    "tsoil1",  "tsoil2",  "tsoil3",  "tsoil4",    "soilw1",  "soilw2",  "soilw3", "soilw4",
    "orog"};
// None of these fourteen names occurs in gfs_variables. The vector bundles have their own name
// space beside the variable list.
constexpr std::string_view gfs_vector_bundles[] = {
    "wind10m", "wind100m", "wind1000", "wind925",  "wind850", "wind700",  "wind500",
    "wind300", "wind250",  "wind200",  "qflux850", "wave",    "windwave", "swell"};

// ecmwf
constexpr std::string_view ecmwf_variables[] = {
    "tmp2m",   "tp",      "ugrd10m", "vgrd10m", "prmsl",   "hgt1000", "hgt925",   "hgt850",
    "hgt700",  "hgt500",  "hgt300",  "hgt250",  "hgt200",  "tmp1000", "tmp925",   "tmp850",
    "tmp700",  "tmp500",  "tmp300",  "tmp250",  "tmp200",  "rh1000",  "rh925",    "rh850",
    "rh700",   "rh500",   "rh300",   "rh250",   "rh200",   "spfh850", "ugrd1000", "vgrd1000",
    "ugrd925", "vgrd925", "ugrd850", "vgrd850", "ugrd700", "vgrd700", "ugrd500",  "vgrd500",
    "ugrd300", "vgrd300", "ugrd250", "vgrd250", "ugrd200", "vgrd200", "gust",     "tcdc",
    "cape",    "dpt2m",   "vvel850", "vvel700", "vvel500", "tmpsfc",  "icetk",    "orog",
    "tsoil1",  "tsoil2",  "tsoil3",  "tsoil4",  "soilw1",  "soilw2",  "soilw3",   "soilw4",
    "htsgw",   "perpw",   "dirpw"};
// This list names prate, but ecmwf_variables holds tp instead. tp is one of kPrecipitationSources,
// and the ecmwf record sets precipitation_from_accumulation.
constexpr std::string_view ecmwf_scalar_bundles[] = {
    "tmp2m",   "prate",   "prmsl",     "hgt1000", "hgt925", "hgt850", "hgt700", "hgt500",
    "hgt300",  "hgt250",  "hgt200",    "tmp1000", "tmp925", "tmp850", "tmp700", "tmp500",
    "tmp300",  "tmp250",  "tmp200",    "rh1000",  "rh925",  "rh850",  "rh700",  "rh500",
    "rh300",   "rh250",   "rh200",     "gust",    "tcdc",   "cape",   "dpt2m",  "vvel850",
    "vvel700", "vvel500", "thetae850", "cat300",  "cat250", "cat200", "tmpsfc", "icetk",
    "htsgw",   "perpw",   "tsoil1",    "tsoil2",  "tsoil3", "tsoil4", "soilw1", "soilw2",
    "soilw3",  "soilw4",  "orog"};
// Unlike gfs, this list has no wind100m, windwave or swell. To match, ecmwf_variables has no
// ugrd100m and none of the wv or sw wave names.
constexpr std::string_view ecmwf_vector_bundles[] = {"wind10m", "wind1000", "wind925", "wind850",
                                                     "wind700", "wind500",  "wind300", "wind250",
                                                     "wind200", "qflux850", "wave"};

// aifs
constexpr std::string_view aifs_variables[] = {
    "tmp2m",   "tp",      "ugrd10m", "vgrd10m", "prmsl",   "hgt850",  "hgt700",
    "hgt500",  "hgt250",  "tmp925",  "tmp850",  "tmp500",  "spfh850", "ugrd925",
    "vgrd925", "ugrd850", "vgrd850", "ugrd250", "vgrd250", "tcdc",    "lcdc",
    "mcdc",    "hcdc",    "dpt2m",   "vvel850", "vvel700", "vvel500", "tmpsfc",
    "orog",    "tsoil1",  "tsoil2",  "soilw1",  "soilw2",  "htsgw",   "dirpw"};
// As with ecmwf, prate stands here while aifs_variables has tp. thetae850 is present, but there
// are no cat bundles, and the aifs record sets no cat_calibration.
constexpr std::string_view aifs_scalar_bundles[] = {
    "tmp2m",     "prate",  "prmsl", "hgt850", "hgt700", "hgt500", "hgt250",  "tmp925",  "tmp850",
    "tmp500",    "tcdc",   "lcdc",  "mcdc",   "hcdc",   "dpt2m",  "vvel850", "vvel700", "vvel500",
    "thetae850", "tmpsfc", "htsgw", "tsoil1", "tsoil2", "soilw1", "soilw2",  "orog"};
// Six vector bundles. wave is listed, and the aifs wave family keeps only htsgw and dirpw.
constexpr std::string_view aifs_vector_bundles[] = {"wind10m", "wind925",  "wind850",
                                                    "wind250", "qflux850", "wave"};

// ifshres
constexpr std::string_view ifshres_variables[] = {
    "tmp2m", "apcp", "ugrd10m", "vgrd10m", "dswrf", "prmsl", "gust",   "tcdc",
    "lcdc",  "mcdc", "hcdc",    "cape",    "dpt2m", "vis",   "tmpsfc", "icetk"};
// prate appears although ifshres_variables has apcp, which is in kPrecipitationSources. The record
// sets interval_precipitation instead of precipitation_from_accumulation.
constexpr std::string_view ifshres_scalar_bundles[] = {"tmp2m", "prate", "dswrf",  "prmsl", "gust",
                                                       "tcdc",  "lcdc",  "mcdc",   "hcdc",  "cape",
                                                       "vis",   "dpt2m", "tmpsfc", "icetk"};
// ifshres has one vector bundle.
constexpr std::string_view ifshres_vector_bundles[] = {"wind10m"};

// sflux
constexpr std::string_view sflux_variables[] = {"tmp2m",   "prate_ave", "ugrd10m",
                                                "vgrd10m", "dswrf",     "orog"};
// prate here corresponds to prate_ave in sflux_variables. The record flags it with
// precipitation_from_average, and prate_ave is also listed in sflux_analysis_absent.
constexpr std::string_view sflux_scalar_bundles[] = {"tmp2m", "prate", "dswrf", "orog"};
constexpr std::string_view sflux_vector_bundles[] = {"wind10m"};

// hrrr
constexpr std::string_view hrrr_variables[] = {
    "tmp2m",   "prate",   "ugrd10m", "vgrd10m", "ugrd80m", "vgrd80m", "prmsl",   "hgt850",
    "hgt700",  "hgt500",  "tmp925",  "tmp850",  "tmp500",  "ugrd925", "vgrd925", "ugrd850",
    "vgrd850", "ugrd250", "vgrd250", "gust",    "tcdc",    "lcdc",    "mcdc",    "hcdc",
    "cape",    "vis",     "dpt2m",   "cref",    "orog"};
// cref is a scalar bundle here, as it is for cma and mrms. hrrr is the only forecast record that
// carries it.
constexpr std::string_view hrrr_scalar_bundles[] = {
    "tmp2m", "prate", "prmsl", "hgt850", "hgt700", "hgt500", "tmp925", "tmp850", "tmp500", "gust",
    "tcdc",  "lcdc",  "mcdc",  "hcdc",   "cape",   "vis",    "dpt2m",  "cref",   "orog"};
// wind80m also appears for brin. The two are the only records with a variable list holding ugrd80m
// and vgrd80m.
constexpr std::string_view hrrr_vector_bundles[] = {"wind10m", "wind80m", "wind925", "wind850",
                                                    "wind250"};

// gefsaero
constexpr std::string_view gefsaero_variables[] = {
    "aod", "aoddust", "aodsalt", "aodsulf", "aodorg", "aodbc", "pm25", "pm10", "pm10dust"};
// Matches gefsaero_variables one for one and in the same order. No vector bundles are set.
constexpr std::string_view gefsaero_scalar_bundles[] = {
    "aod", "aoddust", "aodsalt", "aodsulf", "aodorg", "aodbc", "pm25", "pm10", "pm10dust"};

// cfs
constexpr std::string_view cfs_variables[] = {
    "tmp2m",   "prate",   "ugrd10m", "vgrd10m", "tcdc",    "dswrf",    "tmpsfc",   "icec",
    "icetk",   "prmsl",   "hgt1000", "hgt850",  "hgt700",  "hgt500",   "hgt200",   "tmp1000",
    "tmp850",  "tmp700",  "tmp500",  "tmp250",  "tmp200",  "ugrd1000", "vgrd1000", "ugrd925",
    "vgrd925", "ugrd850", "vgrd850", "ugrd700", "vgrd700", "ugrd500",  "vgrd500",  "ugrd250",
    "vgrd250", "ugrd200", "vgrd200", "spfh925", "spfh850", "spfh700",  "spfh500",  "vvel500"};
// Twenty scalars. The four spfh variables are not among them, and vvel500 is the only vvel level.
constexpr std::string_view cfs_scalar_bundles[] = {
    "tmp2m",  "prate",   "tcdc",   "dswrf",  "tmpsfc", "icec",   "icetk",
    "prmsl",  "hgt1000", "hgt850", "hgt700", "hgt500", "hgt200", "tmp1000",
    "tmp850", "tmp700",  "tmp500", "tmp250", "tmp200", "vvel500"};
// The qflux levels 925, 850, 700 and 500 are the same four levels as the spfh entries in
// cfs_variables.
constexpr std::string_view cfs_vector_bundles[] = {"wind10m",  "wind1000", "wind925",  "wind850",
                                                   "wind700",  "wind500",  "wind250",  "wind200",
                                                   "qflux925", "qflux850", "qflux700", "qflux500"};

// brin
constexpr std::string_view brin_variables[] = {
    "tmp2m",   "dpt2m",   "tmpsfc",  "ugrd10m", "vgrd10m", "apcp",     "tcdc",     "lcdc",
    "mcdc",    "hcdc",    "hpbl",    "dswrf",   "orog",    "ugrd80m",  "vgrd80m",  "prmsl",
    "clw250",  "clw500",  "clw750",  "clw1000", "clw1250", "clw1500",  "clw1750",  "clw2000",
    "clw2250", "clw2500", "clw2750", "clw3000", "clw3500", "clw4000",  "clw4500",  "clw5000",
    "clw5500", "clw6000", "clw7000", "clw8000", "clw9000", "clw10000", "clw11000", "clw12000"};
// prate comes from apcp, as for ifshres, with interval_precipitation set. None of the clw
// variables is a scalar bundle.
constexpr std::string_view brin_scalar_bundles[] = {"tmp2m", "prate", "tmpsfc", "dpt2m",
                                                    "tcdc",  "lcdc",  "mcdc",   "hcdc",
                                                    "hpbl",  "dswrf", "orog",   "prmsl"};
// Only wind10m and wind80m. brin_variables holds ugrd/vgrd pairs only at 10 m and 80 m.
constexpr std::string_view brin_vector_bundles[] = {"wind10m", "wind80m"};
// brin and mrms3d are the only records that set .volume_bundles.
constexpr std::string_view brin_volume_bundles[] = {"cloud3d"};

// cma
constexpr std::string_view cma_variables[] = {"cref"};
// A single variable and a single scalar bundle, both cref. The record requires
// composite_reflectivity.
constexpr std::string_view cma_scalar_bundles[] = {"cref"};

// mrms
constexpr std::string_view mrms_variables[] = {"cref", "prate"};
// Both variables are published as scalar bundles under the same names.
constexpr std::string_view mrms_scalar_bundles[] = {"cref", "prate"};

// mrms3d
constexpr std::string_view mrms3d_variables[] = {
    "refl500",   "refl750",   "refl1000",  "refl1250",  "refl1500",  "refl1750",  "refl2000",
    "refl2250",  "refl2500",  "refl2750",  "refl3000",  "refl3500",  "refl4000",  "refl4500",
    "refl5000",  "refl5500",  "refl6000",  "refl6500",  "refl7000",  "refl7500",  "refl8000",
    "refl8500",  "refl9000",  "refl10000", "refl11000", "refl12000", "refl13000", "refl14000",
    "refl15000", "refl16000", "refl17000", "refl18000", "refl19000"};
// mrms3d has no scalar bundles. This volume bundle is its only output, and reflectivity_volume
// makes it required.
constexpr std::string_view mrms3d_volume_bundles[] = {"refl3d"};

// jma
constexpr std::string_view jma_variables[] = {"prate"};
// jma's one variable is published under its own name and is required through precipitation_only.
constexpr std::string_view jma_scalar_bundles[] = {"prate"};

// himawari
constexpr std::string_view himawari_variables[] = {"ir039", "wv062",  "ir086",  "ir104",  "ir112",
                                                   "ir123", "vis047", "vis051", "vis064", "nir086"};
// Shared by all five satellite records. Both names occur in each of their variable lists, so no
// satellite lacks a scalar bundle's source.
constexpr std::string_view satellite_scalar_bundles[] = {"ir104", "ir039"};
// Used by himawari, goeseast and goeswest.
constexpr std::string_view full_disk_composite_bundles[] = {"dustrgb", "dustcf", "dawnix",
                                                            "truecolor"};

// himawarijp
constexpr std::string_view himawarijp_variables[] = {"ir039",  "ir086",  "ir104",  "ir112", "ir123",
                                                     "vis047", "vis051", "vis064", "nir086"};
// Used by himawarijp and meteosat, although meteosat shares satellite_disk with the full-disk
// records.
constexpr std::string_view regional_composite_bundles[] = {"dustrgb", "truecolor"};

// goeseast, goeswest
constexpr std::string_view goes_variables[] = {"ir039", "wv062",  "ir086",  "ir104", "ir112",
                                               "ir123", "vis047", "vis064", "nir086"};

// meteosat
constexpr std::string_view meteosat_variables[] = {"ir039",  "ir086",  "ir104",  "ir123",
                                                   "vis047", "vis051", "vis064", "nir086"};

// aurora
constexpr std::string_view aurora_variables[] = {"aurora"};
// Like cma and jma, aurora has a single variable, a bundle of the same name, and that bundle
// required.
constexpr std::string_view aurora_scalar_bundles[] = {"aurora"};

// Thirty-one names, each also in cfs_variables. Only tmp2m, prate, ugrd10m, vgrd10m, tcdc, dswrf,
// tmpsfc, icec and icetk stay outside this family.
constexpr std::string_view cfs_pgb_variables[] = {
    "prmsl",   "hgt1000", "hgt850",  "hgt700",  "hgt500",   "hgt200",   "tmp1000", "tmp850",
    "tmp700",  "tmp500",  "tmp250",  "tmp200",  "ugrd1000", "vgrd1000", "ugrd925", "vgrd925",
    "ugrd850", "vgrd850", "ugrd700", "vgrd700", "ugrd500",  "vgrd500",  "ugrd250", "vgrd250",
    "ugrd200", "vgrd200", "spfh925", "spfh850", "spfh700",  "spfh500",  "vvel500"};

// Side grids.
constexpr std::string_view gfs_wave_variables[] = {"htsgw", "perpw", "dirpw", "wvhgt", "wvper",
                                                   "wvdir", "swhgt", "swper", "swdir"};
// Each wave family lists a subset of its source's variables. For ecmwf these are the three wave
// names in ecmwf_variables.
constexpr std::string_view ecmwf_wave_variables[] = {"htsgw", "perpw", "dirpw"};
// aifs carries htsgw and dirpw but not perpw.
constexpr std::string_view aifs_wave_variables[] = {"htsgw", "dirpw"};
// Each FamilySpec here gives a name, an optional grid and a variable list. The three wave families
// give no grid.
constexpr FamilySpec gfs_families[] = {{"wave", std::nullopt, gfs_wave_variables}};
constexpr FamilySpec ecmwf_families[] = {{"wave", std::nullopt, ecmwf_wave_variables}};
constexpr FamilySpec aifs_families[] = {{"wave", std::nullopt, aifs_wave_variables}};
// The only family with its own GridShape. It differs from the cfs record's .grid of {384, 190, 96,
// 95}.
constexpr FamilySpec cfs_families[] = {{"pgb", GridShape{360, 181, 90, 91}, cfs_pgb_variables}};

// Variables missing from the analysis file.
constexpr std::string_view ecmwf_analysis_absent[] = {"gust"};
// Every name listed here is also in ifshres_variables. apcp and dswrf also carry statistical
// overrides, under prate and dswrf.
constexpr std::string_view ifshres_analysis_absent[] = {"apcp", "dswrf", "gust"};
// sflux misses only its precipitation variable, which still yields the required prate bundle.
constexpr std::string_view sflux_analysis_absent[] = {"prate_ave"};

// Statistical processing reported per variable: 0 average, 2 maximum.
constexpr StatisticalOverride ecmwf_overrides[] = {{"prate", 0}, {"gust", 2}};
// aifs overrides only prate, to code 0.
constexpr StatisticalOverride aifs_overrides[] = {{"prate", 0}};
// ifshres combines the ecmwf pair with dswrf averaged.
constexpr StatisticalOverride ifshres_overrides[] = {{"prate", 0}, {"dswrf", 0}, {"gust", 2}};
// sflux, aifs and brin all override prate alone to code 0.
constexpr StatisticalOverride sflux_overrides[] = {{"prate", 0}};
// cfs is the only record that overrides tcdc.
constexpr StatisticalOverride cfs_overrides[] = {{"prate", 0}, {"dswrf", 0}, {"tcdc", 0}};
constexpr StatisticalOverride brin_overrides[] = {{"prate", 0}};

// Satellite bands: central wave number (m^-1), series, satellite, instrument.
constexpr SatelliteBand himawari_bands[] = {
    {"ir039", 257380, 0, 174, 297},   {"wv062", 160182, 0, 174, 297},
    {"ir086", 116379, 0, 174, 297},   {"ir104", 96086, 0, 174, 297},
    {"ir112", 88972, 0, 174, 297},    {"ir123", 80772, 0, 174, 297},
    {"vis047", 2124811, 0, 174, 297}, {"vis051", 1960784, 0, 174, 297},
    {"vis064", 1564602, 0, 174, 297}, {"nir086", 1167270, 0, 174, 297}};
// The same wave numbers and header values as himawari_bands, without wv062, in the same order as
// himawarijp_variables. Each band list follows its variable list's order.
constexpr SatelliteBand himawarijp_bands[] = {
    {"ir039", 257380, 0, 174, 297},   {"ir086", 116379, 0, 174, 297},
    {"ir104", 96086, 0, 174, 297},    {"ir112", 88972, 0, 174, 297},
    {"ir123", 80772, 0, 174, 297},    {"vis047", 2124811, 0, 174, 297},
    {"vis051", 1960784, 0, 174, 297}, {"vis064", 1564602, 0, 174, 297},
    {"nir086", 1167270, 0, 174, 297}};
// Wave number 1562500 m^-1 for vis064 gives 1 / 1562500 = 0.64 µm. goeseast differs from goeswest
// only in the third number, 273 against 272.
constexpr SatelliteBand goeseast_bands[] = {
    {"ir039", 256410, 0, 273, 617},   {"wv062", 161551, 0, 273, 617},
    {"ir086", 117647, 0, 273, 617},   {"ir104", 96618, 0, 273, 617},
    {"ir112", 89286, 0, 273, 617},    {"ir123", 81301, 0, 273, 617},
    {"vis047", 2127660, 0, 273, 617}, {"vis064", 1562500, 0, 273, 617},
    {"nir086", 1156069, 0, 273, 617}};
// Same channels and wave numbers as goeseast_bands, with satellite value 272.
constexpr SatelliteBand goeswest_bands[] = {
    {"ir039", 256410, 0, 272, 617},   {"wv062", 161551, 0, 272, 617},
    {"ir086", 117647, 0, 272, 617},   {"ir104", 96618, 0, 272, 617},
    {"ir112", 89286, 0, 272, 617},    {"ir123", 81301, 0, 272, 617},
    {"vis047", 2127660, 0, 272, 617}, {"vis064", 1562500, 0, 272, 617},
    {"nir086", 1156069, 0, 272, 617}};
// Shares the vis064, nir086 and ir123 wave numbers with the GOES tables, but has no wv062 or
// ir112. Its series, satellite and instrument values are 0, 71 and 210.
constexpr SatelliteBand meteosat_bands[] = {
    {"ir039", 263158, 0, 71, 210},   {"ir086", 114943, 0, 71, 210},
    {"ir104", 95238, 0, 71, 210},    {"ir123", 81301, 0, 71, 210},
    {"vis047", 2252252, 0, 71, 210}, {"vis051", 1960784, 0, 71, 210},
    {"vis064", 1562500, 0, 71, 210}, {"nir086", 1156069, 0, 71, 210}};

// ln(turbulence index) mean, level (hPa), standard deviation.
constexpr CatCalibration gfs_cat_calibration[] = {
    {-15.5314, 300, 1.1545}, {-15.8164, 250, 1.1271}, {-15.6885, 200, 1.1422}};
// Same three levels as gfs. As an example, an ln index of -15.8093 + 1.1601 = -14.6492 at 300 hPa
// lies one standard deviation above the mean.
constexpr CatCalibration ecmwf_cat_calibration[] = {
    {-15.8093, 300, 1.1601}, {-16.0237, 250, 1.122}, {-15.9364, 200, 1.1154}};

// Each name appears in exactly those records whose scalar bundles list prate while the variable
// list lacks it: tp for ecmwf and aifs, prate_ave for sflux, and apcp for ifshres and brin.
constexpr std::string_view kPrecipitationSources[] = {"tp", "prate_ave", "apcp"};
// The nine names for which has_poster returns false.
constexpr std::string_view kPosterless[] = {"prmsl",  "hgt1000", "hgt925", "hgt850", "hgt700",
                                            "hgt500", "hgt300",  "hgt250", "hgt200"};

// Bundles a full build must publish.
constexpr std::string_view temperature_and_precipitation[] = {"tmp2m", "prate"};
// Only brin uses this set, since brin alone requires tmp2m without prate.
constexpr std::string_view temperature_only[] = {"tmp2m"};
// Each required bundle here and below appears in the bundle lists of every record that uses it.
constexpr std::string_view aerosol_optical_depth[] = {"aod"};
constexpr std::string_view composite_reflectivity[] = {"cref"};
constexpr std::string_view reflectivity_volume[] = {"refl3d"};
// Only jma requires precipitation alone.
constexpr std::string_view precipitation_only[] = {"prate"};
// Required by all five satellite records. It is a member of satellite_scalar_bundles.
constexpr std::string_view infrared_window[] = {"ir104"};
// Only the aurora record requires this bundle.
constexpr std::string_view aurora_only[] = {"aurora"};

// Shared by gfs, ecmwf, aifs and gefsaero.
constexpr GridShape quarter_degree{1440, 721, 48, 52};
// Shared by himawari, goeseast, goeswest and meteosat. himawarijp sets its own grid and a bbox.
constexpr GridShape satellite_disk{3000, 3000, 64, 64};

// Designated initializers must follow SourceSpec's member declaration order, or the table will not
// compile. Fields left out take SourceSpec's defaults. The nine records with a .schedule are the
// forecasts and have no .observation. The ten without one set .observation = true and
// .observation_params. Every record except brin sets a .latest_file.
constexpr SourceSpec kCatalogue[] = {
    {.id = "gfs",
     .dataset = "GFS",
     .product = "pgrb2.0p25",
     .schedule = hourly_to_120_then_3_hourly_to_240,
     .variables = gfs_variables,
     .families = gfs_families,
     .scalar_bundles = gfs_scalar_bundles,
     .vector_bundles = gfs_vector_bundles,
     .ladder = halves,
     .cat_calibration = gfs_cat_calibration,
     .latest_file = "latest.json"sv,
     .grid = quarter_degree,
     .required_bundles = temperature_and_precipitation},
    {.id = "ecmwf",
     .dataset = "ECMWF",
     .product = "ifs-0p25",
     .schedule = ecmwf_schedule,
     .variables = ecmwf_variables,
     .families = ecmwf_families,
     .analysis_absent = ecmwf_analysis_absent,
     .statistical_overrides = ecmwf_overrides,
     .scalar_bundles = ecmwf_scalar_bundles,
     .vector_bundles = ecmwf_vector_bundles,
     .ladder = halves,
     .cat_calibration = ecmwf_cat_calibration,
     .latest_file = "latest-ecmwf.json"sv,
     .grid = quarter_degree,
     .required_bundles = temperature_and_precipitation,
     .precipitation_from_accumulation = true},
    {.id = "aifs",
     .dataset = "AIFS",
     .product = "aifs-single-0p25",
     .schedule = aifs_schedule,
     .variables = aifs_variables,
     .families = aifs_families,
     .statistical_overrides = aifs_overrides,
     .scalar_bundles = aifs_scalar_bundles,
     .vector_bundles = aifs_vector_bundles,
     .ladder = halves,
     .latest_file = "latest-aifs.json"sv,
     .grid = quarter_degree,
     .required_bundles = temperature_and_precipitation,
     .precipitation_from_accumulation = true},
    {.id = "ifshres",
     .dataset = "ECMWF-HRES",
     .product = "ifs-hres-0p1",
     .schedule = ifshres_schedule,
     .variables = ifshres_variables,
     .analysis_absent = ifshres_analysis_absent,
     .statistical_overrides = ifshres_overrides,
     .scalar_bundles = ifshres_scalar_bundles,
     .vector_bundles = ifshres_vector_bundles,
     .ladder = ifshres_ladder,
     .latest_file = "latest-ifshres.json"sv,
     .grid = {3600, 1801, 90, 95},
     .series_name = "ecmwf_ifs"sv,
     .required_bundles = temperature_and_precipitation,
     .interval_precipitation = true,
     .netcdf_series = true},
    {.id = "sflux",
     .dataset = "GFS-SFLUX",
     .product = "sfluxgrb",
     .schedule = hourly_to_120_then_3_hourly_to_240,
     .variables = sflux_variables,
     .analysis_absent = sflux_analysis_absent,
     .statistical_overrides = sflux_overrides,
     .scalar_bundles = sflux_scalar_bundles,
     .vector_bundles = sflux_vector_bundles,
     .ladder = halves,
     .latest_file = "latest-sflux.json"sv,
     .grid = {3072, 1536, 96, 96},
     .required_bundles = temperature_and_precipitation,
     .precipitation_from_average = true},
    {.id = "hrrr",
     .dataset = "HRRR",
     .product = "wrfsfc",
     .schedule = hrrr_schedule,
     .extended_cycles = hrrr_extended_cycles,
     .extended_schedule = hrrr_extended_schedule,
     .variables = hrrr_variables,
     .scalar_bundles = hrrr_scalar_bundles,
     .vector_bundles = hrrr_vector_bundles,
     .ladder = halves,
     .latest_file = "latest-hrrr.json"sv,
     .grid = {2441, 1051, 64, 64},
     .required_bundles = temperature_and_precipitation,
     .resample_step = 0.03},
    {.id = "gefsaero",
     .dataset = "GEFS-AEROSOLS",
     .product = "chem-a2d-0p25",
     .schedule = gefsaero_schedule,
     .variables = gefsaero_variables,
     .scalar_bundles = gefsaero_scalar_bundles,
     .ladder = halves,
     .latest_file = "latest-gefsaero.json"sv,
     .grid = quarter_degree,
     .required_bundles = aerosol_optical_depth},
    {.id = "cfs",
     .dataset = "CFSv2",
     .product = "time-grib-01",
     .schedule = cfs_schedule,
     .variables = cfs_variables,
     .families = cfs_families,
     .statistical_overrides = cfs_overrides,
     .scalar_bundles = cfs_scalar_bundles,
     .vector_bundles = cfs_vector_bundles,
     .ladder = halves,
     .latest_file = "latest-cfs.json"sv,
     .first_hour = 6,
     .grid = {384, 190, 96, 95},
     .required_bundles = temperature_and_precipitation},
    {.id = "brin",
     .dataset = "BRIN-WRF",
     .product = "nest",
     .schedule = brin_schedule,
     .variables = brin_variables,
     .statistical_overrides = brin_overrides,
     .scalar_bundles = brin_scalar_bundles,
     .vector_bundles = brin_vector_bundles,
     .volume_bundles = brin_volume_bundles,
     .first_hour = 1,
     .grid = {79, 61, 64, 64},
     .required_bundles = temperature_only,
     .interval_precipitation = true,
     .netcdf_series = true},
    {.id = "cma",
     .dataset = "CMA-RADAR",
     .product = "l3-mst-cref",
     .variables = cma_variables,
     .scalar_bundles = cma_scalar_bundles,
     .ladder = halves,
     .latest_file = "latest-cma.json"sv,
     .grid = {1792, 1024, 64, 64},
     .observation_params = {3, 360},
     .required_bundles = composite_reflectivity,
     .observation = true,
     .netcdf_series = true},
    {.id = "mrms",
     .dataset = "NOAA-MRMS",
     .product = "conus-cref",
     .variables = mrms_variables,
     .scalar_bundles = mrms_scalar_bundles,
     .ladder = halves,
     .latest_file = "latest-mrms.json"sv,
     .grid = {3500, 1750, 64, 64},
     .observation_params = {3, 120},
     .thin_factor = 2,
     .required_bundles = composite_reflectivity,
     .observation = true},
    {.id = "mrms3d",
     .dataset = "NOAA-MRMS3D",
     .product = "conus-refl3d",
     .variables = mrms3d_variables,
     .volume_bundles = mrms3d_volume_bundles,
     .ladder = halves,
     .latest_file = "latest-mrms3d.json"sv,
     .grid = {1400, 700, 50, 50},
     .observation_params = {3, 600},
     .thin_factor = 5,
     .required_bundles = reflectivity_volume,
     .observation = true},
    {.id = "jma",
     .dataset = "JMA-HRPNS",
     .product = "japan-prate",
     .variables = jma_variables,
     .scalar_bundles = jma_scalar_bundles,
     .ladder = halves,
     .latest_file = "latest-jma.json"sv,
     .grid = {5600, 5000, 128, 128},
     .observation_params = {3, 300},
     .required_bundles = precipitation_only,
     .observation = true,
     .netcdf_series = true},
    {.id = "himawari",
     .dataset = "HIMAWARI",
     .product = "ahi-fldk-0p04",
     .variables = himawari_variables,
     .bands = himawari_bands,
     .scalar_bundles = satellite_scalar_bundles,
     .composite_bundles = full_disk_composite_bundles,
     .ladder = satellite_ladder,
     .latest_file = "latest-himawari.json"sv,
     .grid = satellite_disk,
     .observation_params = {6, 600},
     .required_bundles = infrared_window,
     .observation = true,
     .netcdf_series = true},
    {.id = "himawarijp",
     .dataset = "HIMAWARI-JP",
     .product = "ahi-japan-0p01",
     .variables = himawarijp_variables,
     .bands = himawarijp_bands,
     .scalar_bundles = satellite_scalar_bundles,
     .composite_bundles = regional_composite_bundles,
     .ladder = satellite_ladder,
     .latest_file = "latest-himawarijp.json"sv,
     .grid = {2600, 2200, 64, 64},
     .observation_params = {3, 600},
     .required_bundles = infrared_window,
     .bbox = BoundingBox{122, 24, 148, 46},
     .observation = true,
     .netcdf_series = true},
    {.id = "goeseast",
     .dataset = "GOES-EAST",
     .product = "abi-fldk-0p04",
     .variables = goes_variables,
     .bands = goeseast_bands,
     .scalar_bundles = satellite_scalar_bundles,
     .composite_bundles = full_disk_composite_bundles,
     .ladder = satellite_ladder,
     .latest_file = "latest-goeseast.json"sv,
     .grid = satellite_disk,
     .observation_params = {6, 600},
     .required_bundles = infrared_window,
     .observation = true,
     .netcdf_series = true},
    {.id = "goeswest",
     .dataset = "GOES-WEST",
     .product = "abi-fldk-0p04",
     .variables = goes_variables,
     .bands = goeswest_bands,
     .scalar_bundles = satellite_scalar_bundles,
     .composite_bundles = full_disk_composite_bundles,
     .ladder = satellite_ladder,
     .latest_file = "latest-goeswest.json"sv,
     .grid = satellite_disk,
     .observation_params = {6, 600},
     .required_bundles = infrared_window,
     .observation = true,
     .netcdf_series = true},
    {.id = "meteosat",
     .dataset = "METEOSAT",
     .product = "fci-fldk-0p04",
     .variables = meteosat_variables,
     .bands = meteosat_bands,
     .scalar_bundles = satellite_scalar_bundles,
     .composite_bundles = regional_composite_bundles,
     .ladder = satellite_ladder,
     .latest_file = "latest-meteosat.json"sv,
     .grid = satellite_disk,
     .observation_params = {24, 3600},
     .required_bundles = infrared_window,
     .observation = true,
     .netcdf_series = true},
    {.id = "aurora",
     .dataset = "SWPC-AURORA",
     .product = "ovation-aurora-1p00",
     .variables = aurora_variables,
     .scalar_bundles = aurora_scalar_bundles,
     .ladder = halves,
     .latest_file = "latest-aurora.json"sv,
     .grid = {360, 181, 12, 13},
     .observation_params = {12, 300},
     .required_bundles = aurora_only,
     .observation = true,
     .netcdf_series = true},
};

// Adding or removing a record must update this count, or the build fails.
static_assert(std::size(kCatalogue) == 19);

}  // namespace

// Returns the records in the order of kCatalogue. The span refers to a static array, so it stays
// valid for the whole program.
std::span<const SourceSpec> source_catalogue() {
    return kCatalogue;
}

// Returns tp, prate_ave and apcp in that order, over static storage.
std::span<const std::string_view> precipitation_sources() {
    return kPrecipitationSources;
}

// A linear search over nine names: has_poster("hgt500") is false, while has_poster("tmp2m") is
// true. Any name outside kPosterless, including an unknown one, returns true.
bool has_poster(std::string_view bundle) {
    return std::ranges::find(kPosterless, bundle) == std::end(kPosterless);
}

}  // namespace kiv
