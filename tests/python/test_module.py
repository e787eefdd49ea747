"""Module surface rules shared by every function: text signatures, docstring form
and the conversion of arguments."""

import inspect

import numpy as np
import pytest
from kiv import _native

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."

SIGNATURES = {
    "convert_bin": "(inputs, output_dir, *, profile='quality', model='gfs', zstd_level=None, require_complete=False, "
    "expected_hours=120, manifest_path=None, latest_path=None, run_id=None, force=False, skip_variants=False, "
    "bbox=None, bundle_ids=None, last_hour=None, extract_workers=None, compress_workers=None, verbose=False, "
    "zarr=True, container=False, series_bundle_ids=None)",
    "encode_poster": "(codes, width, height)",
    "quantize": "(profile, variable_id, values)",
    "gdal_info": "(name)",
    "write_store": "(metadata_json, variables, tile, path, *, delta=False, series=False, block=None, workers=None)",
    "encode_residual": "(current, base)",
    "decimate": "(codes, width, height, factor=2)",
    "catalogue": "()",
    "inventory": "(path, *, model='gfs')",
}

REGISTERED = [name for name in SIGNATURES if hasattr(_native, name)]


@pytest.mark.parametrize("name", REGISTERED)
def test_docstring_opens_with_the_text_signature(name):
    function = getattr(_native, name)
    assert function.__doc__ is not None
    assert str(inspect.signature(function)) == SIGNATURES[name]


def misaligned_doubles(count):
    raw = np.zeros(8 * count + 1, np.uint8)
    view = np.frombuffer(raw.data, dtype=np.float64, offset=1, count=count)
    assert not view.flags.aligned
    return view


def test_a_misaligned_array_is_refused_when_read():
    with pytest.raises(TypeError) as raised:
        _native.quantize("quality", "tmp2m", misaligned_doubles(4))
    assert str(raised.value) == NOT_CONTIGUOUS


def test_a_str_that_cannot_be_encoded_names_its_argument():
    # A lone surrogate has no UTF-8 form; the failure still names the argument.
    with pytest.raises(UnicodeError, match="^argument 'profile': .*surrogates not allowed"):
        _native.quantize("quality\ud800", "tmp2m", np.zeros(1))
    with pytest.raises(UnicodeError, match="^argument 'variable_id': "):
        _native.quantize("quality", "\udc80", np.zeros(1))
    with pytest.raises(UnicodeError, match="^argument 'path': ") as raised:
        _native.Bundle.open("bundle\ud800.kiv")
    assert isinstance(raised.value.__cause__, UnicodeEncodeError)
