"""The job convert_bin does, done the way a Python user would do it without kiv (a module, not
a benchmark): ecCodes reads every field, NumPy converts units, rolls the columns onto the
published grid and quantizes with the codebooks the build publishes, and zarr-python writes
each bundle as a sharded Zarr v3 store with the same shard and chunk shapes and the same zstd
level and checksum.

The plan (codebooks, units, grid, chunk layout) is read once from a store the build wrote,
outside any timing: the user is assumed to know their codebooks and layout, not to rediscover
them per run.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import json
import pathlib
import shutil
import warnings

import eccodes
import numpy as np
import zarr.codecs

import zarr

# Registry unit conversions of the fields the benchmark run holds, as NumPy steps on float64.
CONVERSIONS = {
    "tmp2m": lambda v: np.subtract(v, 273.15, out=v),  # K -> degrees C
    "dpt2m": lambda v: np.subtract(v, 273.15, out=v),
    "prmsl": lambda v: np.divide(v, 100.0, out=v),  # Pa -> hPa
    "prate": lambda v: np.multiply(v, 3600.0, out=v),  # kg m-2 s-1 -> mm/h
}
PARAMETER_KEYS = ("discipline", "parameterCategory", "parameterNumber", "typeOfFirstFixedSurface")


@dataclasses.dataclass
class Array:
    id: str
    quantization: dict
    document: dict  # the build's array document: shape, shards, chunks, fill, attributes


@dataclasses.dataclass
class Store:
    name: str
    root_attributes: dict
    arrays: list[Array]
    coordinates: dict[str, np.ndarray]
    coordinate_documents: dict[str, dict]


@dataclasses.dataclass
class Plan:
    stores: list[Store]
    parameters: dict[tuple, str]  # GRIB identity -> variable id
    roll: int  # columns the published grid is rotated right by
    width: int
    height: int


def field_identity(parameter: dict) -> tuple:
    level = parameter.get("scaledValueOfFirstFixedSurface") or 0
    return tuple(parameter[key] for key in PARAMETER_KEYS) + (level,)


def read_plan(build_out: pathlib.Path, grib_first_longitude: float) -> Plan:
    stores, parameters = [], {}
    width = height = roll = None
    for path in sorted(build_out.glob("*.zarr")):
        root = json.loads((path / "zarr.json").read_text())
        metadata = root["attributes"]["kiv"]
        documents = root["consolidated_metadata"]["metadata"]
        grid = metadata["grid"]
        width, height = grid["width"], grid["height"]
        roll = round((grib_first_longitude - grid["firstLongitude"]) / grid["longitudeStep"]) % width
        arrays = []
        for variable in metadata["variables"]:
            parameters[field_identity(variable["parameter"])] = variable["id"]
            arrays.append(Array(variable["id"], variable["quantization"], documents[variable["id"]]))
        group = zarr.open_group(str(path), mode="r")
        coordinates = {name: group[name][...] for name in ("time", "latitude", "longitude")}
        stores.append(
            Store(path.name, root["attributes"], arrays, coordinates, {name: documents[name] for name in coordinates})
        )
    return Plan(stores, parameters, roll, width, height)


def quantize(values: np.ndarray, block: dict) -> np.ndarray:
    """The codes of finite values under a published codebook, by its formula."""
    if block["type"] == "linear":
        codes = np.subtract(values, block["offset"])
        np.divide(codes, block["scale"], out=codes)
        np.add(codes, 0.5, out=codes)
        np.floor(codes, out=codes)
        np.clip(codes, 0, block["maximumCode"], out=codes)
        return codes.astype(np.uint8)
    trace, scale, maximum = block["trace"], block["scale"], block["maximum"]
    top = block["maximumCode"]
    low, high = np.log1p(trace / scale), np.log1p(maximum / scale)
    level = np.clip(values, 0.0, maximum)
    np.divide(level, scale, out=level)
    np.log1p(level, out=level)
    np.subtract(level, low, out=level)
    np.divide(level, high - low, out=level)
    np.multiply(level, top - 1, out=level)
    np.add(level, 0.5, out=level)
    np.floor(level, out=level)
    np.add(level, 1, out=level)
    np.clip(level, 1, top, out=level)
    codes = level.astype(np.uint8)
    codes[values < trace] = block["zeroCode"]
    codes[values > maximum] = block["overflowCode"]
    return codes


def read_file(path: pathlib.Path, plan: Plan, books: dict[str, dict]) -> dict[str, np.ndarray]:
    """Codes of every wanted field of one file, by variable id."""
    codes = {}
    with open(path, "rb") as f:
        while (handle := eccodes.codes_grib_new_from_file(f)) is not None:
            try:
                identity = tuple(eccodes.codes_get(handle, key, int) for key in PARAMETER_KEYS + ("level",))
                variable = plan.parameters.get(identity)
                if variable is None:
                    continue
                values = eccodes.codes_get_values(handle).reshape(plan.height, plan.width)
            finally:
                eccodes.codes_release(handle)
            if variable in CONVERSIONS:
                CONVERSIONS[variable](values)
            if plan.roll:
                values = np.roll(values, plan.roll, axis=1)
            codes[variable] = quantize(values, books[variable])
    return codes


def write_store(store: Store, out: pathlib.Path, planes: dict[str, np.ndarray]) -> None:
    path = out / store.name
    shutil.rmtree(path, ignore_errors=True)
    group = zarr.open_group(str(path), mode="w", zarr_format=3, attributes=store.root_attributes)
    for array in store.arrays:
        document = array.document
        sharding = document["codecs"][0]["configuration"]
        zstd = next(c for c in sharding["codecs"] if c["name"] == "zstd")["configuration"]
        target = group.create_array(
            array.id,
            shape=tuple(document["shape"]),
            dtype="uint8",
            shards=tuple(document["chunk_grid"]["configuration"]["chunk_shape"]),
            chunks=tuple(sharding["chunk_shape"]),
            compressors=zarr.codecs.ZstdCodec(level=zstd["level"], checksum=zstd["checksum"]),
            fill_value=document["fill_value"],
            attributes=document["attributes"],
            dimension_names=document["dimension_names"],
        )
        target[...] = planes[array.id]
    for name, values in store.coordinates.items():
        document = store.coordinate_documents[name]
        target = group.create_array(
            name,
            shape=values.shape,
            dtype=values.dtype,
            chunks=values.shape,
            compressors=None,
            fill_value=document["fill_value"],
            attributes=document["attributes"],
            dimension_names=document["dimension_names"],
        )
        target[...] = values
    with warnings.catch_warnings():
        # Consolidated metadata is what the build's own stores carry.
        warnings.simplefilter("ignore", category=UserWarning)
        zarr.consolidate_metadata(str(path))


def run(files: list[pathlib.Path], out: pathlib.Path, plan: Plan, workers: int) -> dict:
    """The whole job: returns every variable's codes as (frames, height, width)."""
    books = {a.id: a.quantization for s in plan.stores for a in s.arrays}
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        frames = list(pool.map(lambda path: read_file(path, plan, books), files))
    planes = {variable: np.stack([frame[variable] for frame in frames]) for variable in books}
    out.mkdir(parents=True, exist_ok=True)
    for store in plan.stores:
        write_store(store, out, planes)
    return planes
