import inspect
import zlib

import numpy as np
import pytest
from kiv import _native

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def codes(values):
    return np.array(values, dtype=np.uint8)


def inflate_poster(payload, width, height):
    plane = np.frombuffer(zlib.decompress(payload), dtype=np.uint8).reshape(height, width)
    return plane


def undo_up_predictor(plane):
    rows = plane.astype(np.uint8).copy()
    for r in range(1, rows.shape[0]):
        rows[r] = rows[r] + rows[r - 1]
    return rows


# ------------------------------------------------------------------ residual


def test_residual_wraps_modulo_256():
    result = _native.encode_residual(codes([0, 1, 255]), codes([1, 1, 0]))
    assert result.dtype == np.uint8 and result.ndim == 1
    assert result.tolist() == [255, 0, 255]


def test_residual_of_random_planes_undoes_by_addition():
    rng = np.random.default_rng(7)
    current = rng.integers(0, 256, 1001, dtype=np.uint8)
    base = rng.integers(0, 256, 1001, dtype=np.uint8)
    residual = _native.encode_residual(current, base)
    assert np.array_equal(base + residual, current)


def test_residual_of_empty_planes_is_empty():
    assert _native.encode_residual(codes([]), codes([])).size == 0


def test_residual_refuses_planes_of_different_lengths():
    with pytest.raises(RuntimeError, match="^plane lengths differ$"):
        _native.encode_residual(codes([1, 2, 3]), codes([1, 2]))


def test_residual_returns_a_new_array():
    current = codes([5, 6])
    result = _native.encode_residual(current, codes([0, 0]))
    result[0] = 99
    assert current[0] == 5


# ------------------------------------------------------------------ decimate


def test_decimate_keeps_every_second_row_and_column():
    plane = np.arange(15, dtype=np.uint8)  # 5 x 3, cell (r, c) = 5 r + c
    result = _native.decimate(plane, 5, 3, 2)
    assert result.tolist() == [0, 2, 4, 10, 12, 14]


def test_decimate_defaults_to_factor_two():
    plane = np.arange(15, dtype=np.uint8)
    assert np.array_equal(_native.decimate(plane, 5, 3), _native.decimate(plane, 5, 3, 2))


def test_decimate_factor_one_returns_the_plane_and_ignores_extra_codes():
    plane = np.arange(20, dtype=np.uint8)
    assert _native.decimate(plane, 5, 3, factor=1).tolist() == list(range(15))


@pytest.mark.parametrize(
    "width, height, factor",
    [(7, 5, 3), (6, 4, 2), (1, 1, 5), (9, 1, 4), (0, 3, 2), (4, 0, 2), (33, 17, 8), (70, 21, 4), (65, 3, 2), (5, 4, 1)],
)
def test_decimate_matches_strided_sampling(width, height, factor):
    rng = np.random.default_rng(width * 100 + height)
    plane = rng.integers(0, 256, width * height, dtype=np.uint8)
    expected = plane.reshape(height, width)[::factor, ::factor].ravel()
    assert np.array_equal(_native.decimate(plane, width, height, factor), expected)


def test_decimate_factor_zero_is_refused_before_the_array_is_read():
    strided = np.arange(40, dtype=np.uint8)[::2]
    with pytest.raises(ValueError, match="^decimation factor must be positive$"):
        _native.decimate(strided, 5, 3, 0)


def test_decimate_refuses_a_plane_shorter_than_the_grid():
    with pytest.raises(ValueError, match=r"^plane holds 14 codes, fewer than 5 x 3$"):
        _native.decimate(np.zeros(14, np.uint8), 5, 3)


# -------------------------------------------------------------------- poster


def test_poster_of_one_cell_inflates_to_that_code():
    payload, width, height = _native.encode_poster(codes([173]), 1, 1)
    assert isinstance(payload, bytes)
    assert (width, height) == (1, 1)
    assert zlib.decompress(payload) == bytes([173])


def test_poster_stores_later_rows_as_differences():
    plane = codes([10, 0, 20, 0, 0, 0, 5, 0, 30])  # 3 x 3
    payload, width, height = _native.encode_poster(plane, 3, 3)
    assert (width, height) == (2, 2)
    stored = inflate_poster(payload, width, height)
    assert stored.tolist() == [[10, 20], [(5 - 10) % 256, 10]]


def test_poster_of_a_uniform_plane_is_the_code_then_zero_rows():
    payload, width, height = _native.encode_poster(np.full(7 * 5, 42, np.uint8), 7, 5)
    assert (width, height) == (4, 3)
    stored = inflate_poster(payload, width, height)
    assert stored[0].tolist() == [42] * 4
    assert not stored[1:].any()


def test_poster_round_trips_the_reduced_plane():
    rng = np.random.default_rng(3)
    plane = rng.integers(0, 256, 33 * 20, dtype=np.uint8)
    payload, width, height = _native.encode_poster(plane, 33, 20)
    assert (width, height) == (17, 10)
    reduced = undo_up_predictor(inflate_poster(payload, width, height))
    assert np.array_equal(reduced, plane.reshape(20, 33)[::2, ::2])


def test_poster_stream_is_zlib_level_9_with_a_32k_window():
    payload, _, _ = _native.encode_poster(np.arange(64, dtype=np.uint8), 8, 8)
    cmf, flg = payload[0], payload[1]
    assert cmf == 0x78  # deflate, 32 KiB window
    assert flg >> 6 == 3  # maximum compression level
    assert (cmf * 256 + flg) % 31 == 0
    reference = zlib.compressobj(9, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY)
    reduced = np.arange(64, dtype=np.uint8).reshape(8, 8)[::2, ::2].copy()
    reduced[1:] = reduced[1:] - np.arange(64, dtype=np.uint8).reshape(8, 8)[::2, ::2][:-1]
    assert payload == reference.compress(reduced.tobytes()) + reference.flush()


def test_poster_of_an_empty_grid_is_an_empty_stream():
    payload, width, height = _native.encode_poster(codes([]), 0, 3)
    assert (width, height) == (0, 2)
    assert zlib.decompress(payload) == b""


def test_poster_ignores_codes_beyond_the_grid():
    plane = np.arange(15, dtype=np.uint8)
    longer = np.concatenate([plane, np.full(7, 99, np.uint8)])
    assert _native.encode_poster(longer, 5, 3) == _native.encode_poster(plane, 5, 3)


def test_poster_refuses_a_plane_shorter_than_the_grid():
    with pytest.raises(ValueError, match=r"^plane holds 8 codes, fewer than 3 x 3$"):
        _native.encode_poster(np.zeros(8, np.uint8), 3, 3)


# ---------------------------------------------------- arguments and signatures


@pytest.mark.parametrize(
    "function, text",
    [
        (_native.encode_poster, "(codes, width, height)"),
        (_native.encode_residual, "(current, base)"),
        (_native.decimate, "(codes, width, height, factor=2)"),
    ],
)
def test_signatures(function, text):
    assert str(inspect.signature(function)) == text


def test_arguments_bind_by_keyword():
    plane = np.arange(15, dtype=np.uint8)
    assert _native.decimate(factor=1, height=3, width=5, codes=plane).tolist() == list(range(15))
    assert _native.encode_residual(base=codes([1]), current=codes([3])).tolist() == [2]


PLANE = np.arange(15, dtype=np.uint8)
STRIDED = np.arange(30, dtype=np.uint8)[::2]


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda: _native.decimate([1, 2, 3], 3, 1), TypeError, "'codes'"),
        (lambda: _native.decimate(PLANE.reshape(3, 5), 5, 3), TypeError, "'codes'.*2-D"),
        (lambda: _native.decimate(PLANE.astype(np.int8), 5, 3), TypeError, "'codes'.*int8"),
        (lambda: _native.decimate(STRIDED, 5, 3), TypeError, f"^{NOT_CONTIGUOUS}$"),
        (lambda: _native.encode_poster(STRIDED, 5, 3), TypeError, f"^{NOT_CONTIGUOUS}$"),
        (lambda: _native.encode_residual(STRIDED, PLANE), TypeError, f"^{NOT_CONTIGUOUS}$"),
        (lambda: _native.encode_residual(PLANE, [0] * 15), TypeError, "'base'"),
        (lambda: _native.encode_poster(PLANE.astype(">f8"), 5, 3), TypeError, "'codes'"),
        (lambda: _native.decimate(PLANE, 5.0, 3), TypeError, "'width'"),
        (lambda: _native.decimate(PLANE, "5", 3), TypeError, "'width'"),
        (lambda: _native.decimate(PLANE, 5, -1), OverflowError, "'height'.*negative"),
        (
            lambda: _native.decimate(PLANE, 5, 3, 2**32),
            OverflowError,
            "'factor'.*number too large to fit in target type",
        ),
        (
            lambda: _native.encode_poster(PLANE, 2**64, 1),
            OverflowError,
            "'width'.*number too large to fit in target type",
        ),
        (lambda: _native.decimate(PLANE, 5), TypeError, "missing required argument 'height'"),
        (lambda: _native.decimate(PLANE, 5, 3, 2, 1), TypeError, "at most 4 positional"),
        (lambda: _native.decimate(PLANE, 5, 3, codes=PLANE), TypeError, "multiple values for argument 'codes'"),
        (lambda: _native.decimate(PLANE, 5, 3, scale=2), TypeError, "unexpected keyword argument 'scale'"),
        (lambda: _native.encode_residual(PLANE, PLANE, **{"base": PLANE}), TypeError, "multiple values"),
    ],
)
def test_argument_errors(call, exception, message):
    with pytest.raises(exception, match=message):
        call()


def test_integer_like_arguments_are_accepted():
    plane = np.arange(15, dtype=np.uint8)
    assert np.array_equal(_native.decimate(plane, np.uint32(5), np.int64(3), True), plane)


def test_read_only_arrays_are_borrowed():
    plane = np.arange(15, dtype=np.uint8)
    plane.setflags(write=False)
    assert _native.decimate(plane, 5, 3).tolist() == [0, 2, 4, 10, 12, 14]
