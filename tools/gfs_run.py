"""A synthetic GFS run written by ecCodes: one GRIB2 file per hourly lead on a coarse global
latitude/longitude grid, packed as the producer packs its fields (complex packing with spatial
differencing, and PNG for mean sea-level pressure).

    write_run(folder, width=144, height=73, hours=range(25)) -> list of paths

Each file holds 2 m temperature (K), the 10 m wind components (m/s), mean sea-level pressure
(Pa) and the precipitation rate (kg m-2 s-1) of one lead, as smooth fields that drift with the
lead so that neighbouring frames resemble each other as real ones do.
"""

import pathlib

import eccodes
import numpy as np

RUN_DATE = 20240501
NAME = "gfs.t00z.pgrb2.{step}.f{hour:03}.grib2"

# name -> (discipline, category, number, surface type, surface value, packing, decimal scale).
# The producer gives the ground surface (type 1) the value 0, not a missing one; the header
# index tells the instantaneous rate and the gust by that value.
FIELDS = {
    "tmp2m": (0, 0, 0, 103, 2, "grid_complex_spatial_differencing", 2),
    "ugrd10m": (0, 2, 2, 103, 10, "grid_complex_spatial_differencing", 2),
    "vgrd10m": (0, 2, 3, 103, 10, "grid_complex_spatial_differencing", 2),
    "prmsl": (0, 3, 1, 101, None, "grid_png", 0),
    "prate": (0, 1, 7, 1, 0, "grid_complex_spatial_differencing", 6),
}
# More fields of the same run, for benchmarks that want about ten per lead.
MORE_FIELDS = {
    "gust": (0, 2, 22, 1, 0, "grid_complex_spatial_differencing", 2),
    "dpt2m": (0, 0, 6, 103, 2, "grid_complex_spatial_differencing", 2),
    "ugrd100m": (0, 2, 2, 103, 100, "grid_complex_spatial_differencing", 2),
    "vgrd100m": (0, 2, 3, 103, 100, "grid_complex_spatial_differencing", 2),
}


def field(name, hour, latitudes, longitudes):
    lat = np.radians(latitudes)[:, None]
    lon = np.radians(longitudes)[None, :]
    drift = 0.05 * hour
    if name == "tmp2m":
        return 288.0 + 30.0 * np.cos(lat) ** 2 - 25.0 + 4.0 * np.sin(2 * lon - drift) * np.cos(lat)
    if name == "ugrd10m":
        return 8.0 * np.sin(2 * lat) * np.cos(lon + drift) + 3.0 * np.cos(3 * lat)
    if name == "vgrd10m":
        return 6.0 * np.cos(lat) * np.sin(2 * lon - drift)
    if name == "prmsl":
        return 101325.0 + 1800.0 * np.sin(3 * lat) * np.cos(2 * lon + drift)
    if name == "gust":
        return 12.0 + 6.0 * np.abs(np.sin(3 * lat) * np.cos(lon - drift))
    if name == "dpt2m":
        return 280.0 + 20.0 * np.cos(lat) ** 2 - 15.0 + 3.0 * np.sin(2 * lon - drift)
    if name == "ugrd100m":
        return 11.0 * np.sin(2 * lat) * np.cos(lon + drift) + 4.0 * np.cos(3 * lat)
    if name == "vgrd100m":
        return 8.0 * np.cos(lat) * np.sin(2 * lon - drift)
    if name == "prate":
        bands = np.sin(4 * lon - 2 * drift) * np.cos(3 * lat) ** 2
        return np.clip(bands - 0.5, 0.0, None) * 2e-3
    raise KeyError(name)


def write_field(out, name, hour, width, height):
    discipline, category, number, surface, value, packing, decimal = {**FIELDS, **MORE_FIELDS}[name]
    step_x, step_y = 360.0 / width, 180.0 / (height - 1)
    latitudes = 90.0 - step_y * np.arange(height)
    longitudes = step_x * np.arange(width)
    handle = eccodes.codes_grib_new_from_samples("GRIB2")
    try:
        eccodes.codes_set(handle, "centre", 7)
        eccodes.codes_set(handle, "Ni", width)
        eccodes.codes_set(handle, "Nj", height)
        eccodes.codes_set(handle, "latitudeOfFirstGridPointInDegrees", 90.0)
        eccodes.codes_set(handle, "longitudeOfFirstGridPointInDegrees", 0.0)
        eccodes.codes_set(handle, "latitudeOfLastGridPointInDegrees", -90.0)
        eccodes.codes_set(handle, "longitudeOfLastGridPointInDegrees", 360.0 - step_x)
        eccodes.codes_set(handle, "iDirectionIncrementInDegrees", step_x)
        eccodes.codes_set(handle, "jDirectionIncrementInDegrees", step_y)
        eccodes.codes_set(handle, "dataDate", RUN_DATE)
        eccodes.codes_set(handle, "dataTime", 0)
        eccodes.codes_set(handle, "productDefinitionTemplateNumber", 0)
        eccodes.codes_set(handle, "discipline", discipline)
        eccodes.codes_set(handle, "parameterCategory", category)
        eccodes.codes_set(handle, "parameterNumber", number)
        eccodes.codes_set(handle, "typeOfFirstFixedSurface", surface)
        if value is not None:
            eccodes.codes_set(handle, "scaleFactorOfFirstFixedSurface", 0)
            eccodes.codes_set(handle, "scaledValueOfFirstFixedSurface", value)
        eccodes.codes_set(handle, "forecastTime", hour)
        eccodes.codes_set(handle, "packingType", packing)
        eccodes.codes_set(handle, "decimalScaleFactor", decimal)
        eccodes.codes_set(handle, "bitsPerValue", 16)
        values = field(name, hour, latitudes, longitudes)
        eccodes.codes_set_values(handle, np.asarray(values, dtype=np.float64).ravel())
        eccodes.codes_write(handle, out)
    finally:
        eccodes.codes_release(handle)


def write_run(folder, width=144, height=73, hours=range(25), names=tuple(FIELDS)):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    step = f"{360.0 / width:.2f}".replace(".", "p")
    paths = []
    for hour in hours:
        path = folder / NAME.format(step=step, hour=hour)
        scratch = path.with_suffix(".tmp")
        with open(scratch, "wb") as out:
            for name in names:
                write_field(out, name, hour, width, height)
        scratch.replace(path)
        paths.append(path)
    return paths
