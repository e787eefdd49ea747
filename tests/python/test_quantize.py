import inspect

import numpy as np
import pytest
from kiv import _native

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def values(*items):
    return np.array(items, dtype=np.float64)


def test_signature():
    parameters = list(inspect.signature(_native.quantize).parameters)
    assert parameters == ["profile", "variable_id", "values"]


@pytest.mark.parametrize(
    "profile, variable_id, plane, expected",
    [
        ("quality", "tmp2m", [-60, 50, -80, 60, 20.25], [0, 220, 0, 220, 161]),
        ("compact", "tmp2m", [-60, 50, 20.25], [0, 110, 80]),
        ("quality", "prate", [0, 0.01, 128, 129], [0, 1, 253, 254]),
        ("compact", "prate", [0, 0.01, 128, 129], [0, 1, 125, 126]),
        ("compact", "hgt500", [4252, 6284], [0, 127]),
        ("compact", "cat300", [0.64], [64]),
        ("quality", "cat300", [0.635], [127]),
        ("balanced", "rh850", [50.2], [50]),
        ("quality", "rh850", [50.2], [100]),
    ],
)
def test_documented_codes(profile, variable_id, plane, expected):
    codes = _native.quantize(profile, variable_id, values(*plane))
    assert codes.dtype == np.uint8 and codes.ndim == 1
    assert codes.tolist() == expected


def test_keywords_and_empty_plane():
    codes = _native.quantize(values=values(), variable_id="tmp2m", profile="quality")
    assert codes.dtype == np.uint8 and codes.size == 0


def test_large_plane_matches_a_plain_formula():
    rng = np.random.default_rng(3)
    plane = rng.uniform(-70, 60, 1440 * 721)
    clamped = np.clip(plane, -60, 50)
    expected = np.minimum(np.floor((clamped + 60) / 0.5 + 0.5), 255).astype(np.uint8)
    assert np.array_equal(_native.quantize("quality", "tmp2m", plane), expected)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("position", [0, 2047, 2048, 99_999])
def test_a_non_finite_value_anywhere_fails(bad, position):
    plane = np.zeros(100_000)
    plane[position] = bad
    with pytest.raises(RuntimeError, match="^temperature plane contains non-finite values$"):
        _native.quantize("quality", "tmp2m", plane)


@pytest.mark.parametrize(
    "profile, variable_id, message",
    [
        ("quality", "tmp600", "no quality codebook for tmp600"),
        ("bogus", "tmp600", "no bogus codebook for tmp600"),
        ("bogus", "tmp2m", "unknown profile: bogus"),
    ],
)
def test_unknown_codebooks(profile, variable_id, message):
    with pytest.raises(RuntimeError) as raised:
        _native.quantize(profile, variable_id, values(1.0))
    assert str(raised.value) == message


def test_values_must_be_a_float64_array():
    with pytest.raises(TypeError, match="values"):
        _native.quantize("quality", "tmp2m", [1.0, 2.0])
    with pytest.raises(TypeError, match="values"):
        _native.quantize("quality", "tmp2m", np.zeros(4, dtype=np.float32))
    with pytest.raises(TypeError, match="values"):
        _native.quantize("quality", "tmp2m", np.zeros((2, 2)))


def test_strided_values_are_refused():
    with pytest.raises(TypeError) as raised:
        _native.quantize("quality", "tmp2m", np.zeros(10)[::2])
    assert str(raised.value) == NOT_CONTIGUOUS


def test_profile_and_variable_must_be_str():
    with pytest.raises(TypeError, match="profile"):
        _native.quantize(b"quality", "tmp2m", values(1.0))
    with pytest.raises(TypeError, match="variable_id"):
        _native.quantize("quality", 7, values(1.0))


def test_result_is_a_new_array():
    plane = values(0.0, 10.0)
    first = _native.quantize("quality", "tmp2m", plane)
    second = _native.quantize("quality", "tmp2m", plane)
    first[0] = 1
    assert second[0] == 120 and plane[0] == 0.0
