"""What the build knows about its sources, for choosing what to build before a build starts.

Everything comes from the engine's own tables (``_native.catalogue``) and from the engine's own
inspection of a run's first file (``_native.inventory``), so the command line and the build
never disagree about a bundle's inputs.
"""

from __future__ import annotations

import difflib
import functools
import os
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

_GRIB_EXTENSIONS = (".grib2", ".grb2", ".grb")

# "<model>.t<cycle>z.<product>[.]f<hour>[.ext]" as NCEP names its files: gfs.t12z.pgrb2.0p25.f000,
# gfs.t12z.sfluxgrbf003.grib2.
_NCEP_NAME = re.compile(r"\.t\d{2}z\.(?P<product>.+?)\.?f(?P<hour>\d{2,4})(?:\.[A-Za-z0-9]+)?$")


class UnknownName(ValueError):
    """A model or bundle id the catalogue does not know; the message suggests the nearest."""


@functools.cache
def sources() -> tuple[dict[str, Any], ...]:
    from . import _native

    return tuple(_native.catalogue())


@functools.cache
def temperature_ids() -> frozenset[str]:
    """The variables whose registry rows say they are temperatures, of the air or the soil."""
    return frozenset(
        variable["id"]
        for spec in sources()
        for bundle in spec["bundles"]
        for variable in bundle["variables"]
        if variable.get("quantity") in ("temperature", "soil temperature")
    )


def suggestion(name: str, choices: Iterable[str]) -> str:
    """ " (did you mean X?)" for the nearest choice, or nothing."""
    close = difflib.get_close_matches(name, list(choices), n=1, cutoff=0.6)
    return f" (did you mean {close[0]}?)" if close else ""


def source(model: str) -> dict[str, Any]:
    for spec in sources():
        if spec["id"] == model:
            return spec
    ids = [spec["id"] for spec in sources()]
    raise UnknownName(f"unknown model {model}{suggestion(model, ids)}; the models are {', '.join(ids)}")


def bundle_ids(spec: dict[str, Any]) -> list[str]:
    return [bundle["id"] for bundle in spec["bundles"]]


def check_bundles(spec: dict[str, Any], requested: Sequence[str], option: str = "--bundle") -> None:
    """Every requested id must be one the source publishes."""
    published = bundle_ids(spec)
    for bundle in requested:
        if bundle not in published:
            raise UnknownName(
                f"{option} {bundle}: {spec['dataset']} publishes no such bundle{suggestion(bundle, published)}; "
                f"`kiv models {spec['id']}` lists its {len(published)} bundles"
            )


def forecast_hours(spec: dict[str, Any], last_hour: int, cycle: int = 0) -> list[int]:
    """The hours of the source's schedule from its first hour up to ``last_hour``."""
    segments = [tuple(s) for s in spec["schedule"]]
    if cycle in spec["extendedCycles"]:
        segments += [tuple(s) for s in spec["extendedSchedule"]]
    hours, hour = [], spec["firstHour"]
    for until, step in segments:
        while hour <= min(until, last_hour):
            hours.append(hour)
            hour += step
    return hours


def is_grib_file(path: Path) -> bool:
    """The build's own rule: a GRIB extension, or a regular file that starts with "GRIB"."""
    if path.suffix.lower() in _GRIB_EXTENSIONS:
        return True
    try:
        if not path.is_file():
            return False
        with open(path, "rb") as file:
            return file.read(4) == b"GRIB"
    except OSError:
        return False


def grib_files(directory: Path) -> list[Path]:
    """The GRIB files of a folder, in path order, as the build finds them."""
    return sorted(p for p in directory.iterdir() if is_grib_file(p))


def product_of(name: str) -> str | None:
    """The product an NCEP file name carries (pgrb2.0p25 of gfs.t12z.pgrb2.0p25.f000), if any."""
    match = _NCEP_NAME.search(name)
    return match["product"] if match else None


def hour_of(name: str) -> int | None:
    match = _NCEP_NAME.search(name)
    return int(match["hour"]) if match else None


@dataclass
class RunFiles:
    """What ``kiv convert`` hands the build: the folder itself, or the files of one product."""

    inputs: list[str]
    files: list[Path]  # the frames' files, for the inventory and hour checks
    left_out: dict[str, int]  # product -> files of other products left out of the build


def run_files(spec: dict[str, Any], inputs: Sequence[str]) -> RunFiles:
    """A folder holding several NCEP products keeps only the files of the source's product.

    The folder itself is passed on whenever it holds nothing else, so that the build still
    finds its family subfolders. A folder whose names carry products, none of them the
    source's, is refused with the products it holds.
    """
    if len(inputs) != 1 or not os.path.isdir(inputs[0]) or spec["netcdfSeries"]:
        return RunFiles(list(inputs), [Path(p) for p in inputs if os.path.isfile(p)], {})
    folder = Path(inputs[0])
    frames = folder
    for family in spec["families"]:
        if family["ownGrid"] and (folder / family["name"]).is_dir():
            frames = folder / family["name"]  # the family's folder names the frames
            break
    files = [folder / p.name for p in grib_files(frames)]
    products = {p: product_of(p.name) for p in files}
    mine = [p for p in files if products[p] == spec["product"]]
    others: dict[str, int] = {}
    for p in files:
        product = products[p]
        if product is not None and product != spec["product"]:
            others[product] = others.get(product, 0) + 1
    if not others:
        return RunFiles([str(folder)], files, {})
    if not mine:
        found = ", ".join(f"{product} ({count} files)" for product, count in sorted(others.items()))
        raise UnknownName(f"{folder} holds no {spec['dataset']} {spec['product']} files; it holds {found}")
    return RunFiles([str(p) for p in mine], mine, others)


@dataclass
class Plan:
    """The bundles a default build makes, and why each other one is left out."""

    bundles: list[str]
    left_out: dict[str, str]  # bundle -> what is missing


def buildable(spec: dict[str, Any], first: Path) -> Plan:
    """Every bundle whose inputs the run's first file (and its family files) carries.

    The variables a source leaves out of its analysis file count as present: the first
    file cannot tell.
    """
    from . import _native

    present = set(_native.inventory(first, model=spec["id"])) | set(spec["analysisAbsent"])
    family_of = {v: f for f in spec["families"] for v in f["variables"]}
    plan = Plan([], {})
    for bundle in spec["bundles"]:
        missing = [i for i in bundle["inputs"] if i not in present]
        if not missing:
            plan.bundles.append(bundle["id"])
            continue
        reasons, unexplained = [], list(missing)
        for family in dict.fromkeys(family_of[i]["name"] for i in missing if i in family_of):
            if not (first.parent / family / first.name).is_file():
                reasons.append(f"its {family} records are missing ({family}/{first.name} does not exist)")
                unexplained = [i for i in unexplained if family_of.get(i, {}).get("name") != family]
        if unexplained:
            verb = "is" if len(unexplained) == 1 else "are"
            reasons.insert(0, f"{', '.join(unexplained)} {verb} not in {first.name}")
        plan.left_out[bundle["id"]] = "; ".join(reasons)
    return plan
