import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def input_files() -> pathlib.Path:
    """The GRIB2 and NetCDF inputs of tests/fixtures, written once into a cached folder."""
    runner = ROOT / "tests" / "fixtures" / "make_fixtures.py"
    spec = importlib.util.spec_from_file_location("make_fixtures", runner)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.write_all(ROOT / "build" / "fixtures")
