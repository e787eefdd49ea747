import inspect
import json
import os

import kivfiles as kf
import numpy as np
import pytest
from kiv import _native
from kiv._native import Bundle

WIDTH, HEIGHT = 10, 7
OFFSETS = [0, 3, 6, 9, 12]
VARIABLES = [3, 4]


@pytest.fixture(scope="module")
def document():
    return kf.metadata(WIDTH, HEIGHT, OFFSETS, VARIABLES)


@pytest.fixture(scope="module")
def planes(document):
    return kf.random_planes(document, seed=11)


@pytest.fixture(scope="module")
def v1(document, planes):
    return kf.plane_major(document, planes, predictors={3: kf.PREVIOUS})


@pytest.fixture(scope="module")
def v2(document, planes):
    return kf.tiled(document, planes, tile=(4, 4), groups=[(0, 3), (3, 2)], predictors={3: kf.PREVIOUS, 4: kf.RAW})


def every_plane():
    return [(variable, offset) for variable in VARIABLES for offset in OFFSETS]


def corrupt(container, position, value=None):
    data = bytearray(container.data)
    data[position] = (data[position] ^ 0x5A) if value is None else value
    return bytes(data)


# ------------------------------------------------------------------- decoding


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda d, p: kf.plane_major(d, p, compression=kf.NONE), id="v1-raw-none"),
        pytest.param(lambda d, p: kf.plane_major(d, p, compression=kf.ZSTD), id="v1-raw-zstd"),
        pytest.param(lambda d, p: kf.plane_major(d, p, predictors={3: kf.PREVIOUS, 4: kf.PREVIOUS}), id="v1-previous"),
        pytest.param(lambda d, p: kf.tiled(d, p, tile=(4, 4)), id="v2-one-group"),
        pytest.param(lambda d, p: kf.tiled(d, p, tile=(4, 4), groups=[(0, 3), (3, 2)]), id="v2-two-groups"),
        pytest.param(lambda d, p: kf.tiled(d, p, tile=(WIDTH, HEIGHT), predictors={3: kf.RAW}), id="v2-one-tile"),
        pytest.param(lambda d, p: kf.tiled(d, p, tile=(1, 1), groups=[(i, 1) for i in range(5)]), id="v2-cells"),
    ],
)
def test_decode_returns_the_planes_the_file_was_built_from(document, planes, build):
    bundle = Bundle(build(document, planes).bytes())
    for variable, offset in every_plane():
        codes = bundle.decode(variable, offset)
        assert codes.dtype == np.uint8 and codes.shape == (WIDTH * HEIGHT,)
        assert np.array_equal(codes, planes[(variable, offset)]), (variable, offset)


def test_v1_previous_chain_over_a_zero_base():
    document = kf.metadata(3, 2, [0, 1, 2], [5])
    zeros = np.zeros(6, np.uint8)
    planes = {(5, 0): zeros, (5, 1): zeros, (5, 2): zeros}
    bundle = Bundle(kf.plane_major(document, planes, predictors={5: kf.ZERO}).bytes())
    assert bundle.decode(5, 2).tolist() == [0] * 6


def test_decoding_groups_out_of_order_and_again_after_clear_cache(v2, planes):
    bundle = Bundle(v2.bytes())
    order = [(3, 12), (3, 0), (4, 9), (3, 6), (3, 12), (4, 0)]
    for variable, offset in order:
        assert np.array_equal(bundle.decode(variable, offset), planes[(variable, offset)])
    assert bundle.clear_cache() is None
    for variable, offset in order:
        assert np.array_equal(bundle.decode(variable, offset), planes[(variable, offset)])


def test_decode_returns_a_new_array_each_time(v1, planes):
    bundle = Bundle(v1.bytes())
    first = bundle.decode(3, 0)
    first[:] = 0
    second = bundle.decode(3, 0)
    assert np.array_equal(second, planes[(3, 0)])
    bundle.decode(4, 3)
    assert np.array_equal(second, planes[(3, 0)])


def test_listed_axis_with_arguments_by_keyword():
    document = kf.metadata(2, 2, [0, 1, 5], [1])
    planes = kf.random_planes(document, seed=2)
    bundle = Bundle(data=kf.tiled(document, planes, tile=(1, 2)).bytes())
    assert bundle.frame_offsets == [0, 1, 5]
    assert np.array_equal(bundle.decode(frame_offset=5, variable_id=1), planes[(1, 5)])
    assert bundle.series(row=1, column=1, variable_id=1).tolist() == [planes[(1, o)][3] for o in (0, 1, 5)]


# --------------------------------------------------------------------- series


def test_series_matches_a_full_decode_at_every_cell(v2, planes):
    bundle = Bundle(v2.bytes())
    for variable in VARIABLES:
        stack = np.stack([bundle.decode(variable, offset) for offset in OFFSETS])
        for row in range(HEIGHT):
            for column in range(WIDTH):
                codes = bundle.series(variable, column, row)
                assert codes.dtype == np.uint8 and codes.shape == (len(OFFSETS),)
                assert np.array_equal(codes, stack[:, row * WIDTH + column]), (variable, column, row)


def test_series_on_the_last_column_reads_the_narrow_right_hand_tile(v2, planes):
    bundle = Bundle(v2.bytes())
    assert WIDTH % bundle.tile[0] != 0
    codes = bundle.series(4, WIDTH - 1, HEIGHT - 1)
    expected = [planes[(4, offset)][(HEIGHT - 1) * WIDTH + WIDTH - 1] for offset in OFFSETS]
    assert codes.tolist() == expected


# ----------------------------------------------------------------- properties


def test_properties_of_a_version_1_file(v1, document):
    bundle = Bundle(v1.bytes())
    assert bundle.tile is None and bundle.tile_grid is None
    assert bundle.variable_ids == bytes([3, 4])
    assert bundle.frame_offsets == OFFSETS
    assert bundle.frame_count == len(OFFSETS)
    assert bundle.plane_length == WIDTH * HEIGHT
    assert bundle.unit_seconds == 3600
    assert bundle.metadata == document
    assert bundle.metadata_json == json.dumps(document, separators=(",", ":"))
    assert repr(bundle) == "<kiv.Bundle v1 2 variable(s), 5 frames of 70 points>"


def test_properties_of_a_version_2_file(v2):
    bundle = Bundle(v2.bytes())
    assert bundle.tile == (4, 4)
    assert bundle.tile_grid == (3, 2)
    assert repr(bundle) == "<kiv.Bundle v2 2 variable(s), 5 frames of 70 points>"


def test_unit_seconds_of_an_offset_axis():
    document = {
        "schemaVersion": 3,
        "grid": {"width": 2, "height": 1},
        "time": {"frameCount": 2, "unitSeconds": 360, "firstFrameOffset": 1, "frameStep": 1},
        "variables": [
            {
                "numericId": 9,
                "id": "refl",
                "parameter": {
                    "discipline": 0,
                    "parameterCategory": 16,
                    "parameterNumber": 196,
                    "typeOfFirstFixedSurface": 1,
                    "scaleFactorOfFirstFixedSurface": None,
                    "scaledValueOfFirstFixedSurface": None,
                },
            }
        ],
    }
    planes = {(9, 1): np.array([1, 2], np.uint8), (9, 2): np.array([3, 4], np.uint8)}
    bundle = Bundle(kf.tiled(document, planes, tile=(1, 1)).bytes())
    assert bundle.unit_seconds == 360
    assert bundle.frame_offsets == [1, 2]
    assert bundle.variable_ids == b"\x09"


def test_metadata_is_parsed_anew_and_keeps_key_order(document, planes):
    extra = {"zeta": 1, "alpha": {"b": [True, None, 1.5, "é"], "a": -3}}
    doc = dict(document, **extra)
    bundle = Bundle(kf.tiled(doc, planes, tile=(4, 4)).bytes())
    first = bundle.metadata
    assert list(first) == list(doc)
    assert list(first["alpha"]) == ["b", "a"]
    assert first["alpha"] == extra["alpha"]
    first["zeta"] = 2
    assert bundle.metadata["zeta"] == 1


def test_json_integers_above_the_signed_64_bit_range_arrive_as_float(document, planes):
    compact = json.dumps(document, separators=(",", ":"))
    text = compact[:-1] + ',"big":18446744073709551615,"edge":9223372036854775807,"low":-9223372036854775808}'
    bundle = Bundle(kf.tiled(document, planes, tile=(4, 4), text=text.encode()).bytes())
    assert bundle.metadata_json == text
    metadata = bundle.metadata
    assert isinstance(metadata["big"], float) and metadata["big"] == float(2**64 - 1)
    assert isinstance(metadata["edge"], int) and metadata["edge"] == 2**63 - 1
    assert isinstance(metadata["low"], int) and metadata["low"] == -(2**63)


# --------------------------------------------------------------------- errors


def checksum_broken(frame):
    """A zstd frame whose content no longer matches its trailing checksum."""
    broken = bytearray(frame)
    broken[-1] ^= 0xFF
    return bytes(broken)


def test_decoder_messages(document, planes, v1, v2):
    sample = planes[(3, 0)]
    cases = [
        (
            kf.plane_major(document, planes, compression=kf.NONE, payloads={(3, 0): sample[:-1].tobytes()}).bytes(),
            (3, 0),
            "^uncompressed payload length mismatch$",
        ),
        (
            kf.plane_major(document, planes, payloads={(3, 0): b"not a zstd frame"}).bytes(),
            (3, 0),
            "^zstd frame error: ",
        ),
        (
            kf.plane_major(document, planes, payloads={(3, 0): checksum_broken(kf.compress(sample))}).bytes(),
            (3, 0),
            "^zstd decode error: ",
        ),
        (
            kf.plane_major(document, planes, payloads={(3, 0): kf.compress(sample[:-1])}).bytes(),
            (3, 0),
            "^decompressed payload length mismatch$",
        ),
        (corrupt(v1, v1.entries[0] + kf.Container.V1_CRC), (3, 0), "^plane CRC32 mismatch for variable 3 hour 0$"),
        (
            corrupt(v1, v1.entries[1] + kf.Container.V1_CRC),
            (3, 3),
            "^plane CRC32 mismatch for variable 3 hour 3$",
        ),
        (
            corrupt(v1, v1.entries[5] + kf.Container.V1_MINIMUM, int(planes[(4, 0)].min()) + 1),
            (4, 0),
            "^plane code range mismatch$",
        ),
        (
            corrupt(v1, v1.entries[5] + kf.Container.V1_MAXIMUM, int(planes[(4, 0)].max()) - 1),
            (4, 0),
            "^plane code range mismatch$",
        ),
        (v1.bytes(), (3, 1), "^no plane for the requested variable and forecast hour$"),
        (v1.bytes(), (7, 0), "^no plane for the requested variable and forecast hour$"),
        (v2.bytes(), (3, 1), "^no plane for the requested variable and forecast hour$"),
        (v2.bytes(), (7, 0), "^no chunks for the requested variable$"),
        (corrupt(v2, v2.entries[2] + kf.Container.V2_CRC), (3, 0), "^chunk CRC32 mismatch at position 2$"),
    ]
    for data, (variable, offset), message in cases:
        bundle = Bundle(data)
        with pytest.raises(ValueError, match=message):
            bundle.decode(variable, offset)
        # The bundle stays usable: an intact plane of the other variable still decodes.
        other = 4 if variable == 3 else 3
        assert np.array_equal(bundle.decode(other, 12), planes[(other, 12)])


def test_zstd_dict_payloads_are_refused(document, planes):
    built = kf.plane_major(document, planes, dictionary=b"\x37\xa4\x30\xec" + bytes(12))
    data = corrupt(built, built.entries[0] + kf.Container.V1_COMPRESSION, kf.ZSTD_DICT)
    bundle = Bundle(data)
    with pytest.raises(ValueError, match="^ZSTD_DICT payloads require an embedded dictionary decoder$"):
        bundle.decode(3, 0)
    assert np.array_equal(bundle.decode(3, 3), planes[(3, 3)])


def test_altered_payload_bytes_are_caught(document, planes, v2):
    raw = kf.plane_major(document, planes, compression=kf.NONE)
    offset, _ = raw.payloads[0]
    bundle = Bundle(corrupt(raw, offset + 5))
    with pytest.raises(ValueError, match="^plane CRC32 mismatch for variable 3 hour 0$"):
        bundle.decode(3, 0)

    offset, length = v2.payloads[0]
    bundle = Bundle(corrupt(v2, offset + length - 2))  # inside the frame's content checksum
    with pytest.raises(ValueError, match="^zstd decode error: "):
        bundle.decode(3, 0)
    assert np.array_equal(bundle.decode(4, 0), planes[(4, 0)])


def test_series_messages(v1, v2):
    with pytest.raises(ValueError, match="^not a tiled file$"):
        Bundle(v1.bytes()).series(3, 0, 0)
    bundle = Bundle(v2.bytes())
    with pytest.raises(ValueError, match="^no chunks for the requested variable$"):
        bundle.series(7, 0, 0)
    with pytest.raises(ValueError, match="^cell is outside the grid$"):
        bundle.series(3, 0, HEIGHT)
    with pytest.raises(ValueError, match="^cell is outside the grid$"):
        bundle.series(3, WIDTH, 0)
    with pytest.raises(ValueError, match=r"^chunk CRC32 mismatch at position 0$"):
        Bundle(corrupt(v2, v2.entries[0] + kf.Container.V2_CRC)).series(3, 0, 0)


def test_parser_messages_arrive_as_value_error(document, planes, v1):
    unaligned = kf.plane_major(document, planes, compression=kf.NONE)  # 10 planes of 70 codes
    assert len(unaligned.data) > unaligned.payloads[-1][0] + unaligned.payloads[-1][1]
    cases = [
        (b"", "^file is smaller than the fixed header$"),
        (b"KIW" + v1.bytes()[3:], "^invalid magic, not a Kiv file$"),
        (v1.bytes() + bytes(8), "^header fileSize does not match actual length$"),
        (corrupt(unaligned, len(unaligned.data) - 1, 1), "^trailing padding bytes must be zero$"),
        (corrupt(v1, 80, ord(" ")), "^metadata is not valid JSON$"),
    ]
    for data, message in cases:
        with pytest.raises(ValueError, match=message):
            Bundle(data)


def test_argument_conversion(v2):
    bundle = Bundle(v2.bytes())
    cases = [
        (lambda: bundle.decode(3, 65536), OverflowError, "'frame_offset'.*number too large to fit in target type"),
        (lambda: bundle.decode(256, 0), OverflowError, "'variable_id'.*number too large to fit in target type"),
        (lambda: bundle.decode(3, -1), OverflowError, "'frame_offset'"),
        (lambda: bundle.decode(3, 1.0), TypeError, "'frame_offset'"),
        (lambda: bundle.series(3, 0, -1), OverflowError, "'row'"),
        (lambda: bundle.series(3, 2**32, 0), OverflowError, "'column'.*number too large"),
        (lambda: bundle.series(3, 0), TypeError, "missing required argument 'row'"),
        (lambda: bundle.clear_cache(1), TypeError, "argument"),
        (lambda: Bundle(bytearray(v2.bytes())), TypeError, "'data'.*bytes"),
        (lambda: Bundle("file.kiv"), TypeError, "'data'"),
        (lambda: Bundle(), TypeError, "missing required argument 'data'"),
        (lambda: Bundle(b"", b""), TypeError, "positional"),
    ]
    for call, exception, message in cases:
        with pytest.raises(exception, match=message):
            call()
    # Nothing was decoded by the refused calls, and the bundle is intact.
    assert bundle.decode(3, 0).size == WIDTH * HEIGHT


# ------------------------------------------------------------ opening a path


def test_open_reads_the_file(tmp_path, v2, planes):
    path = tmp_path / "bundle.kiv"
    path.write_bytes(v2.bytes())
    for given in (path, str(path)):
        bundle = Bundle.open(given)
        assert np.array_equal(bundle.decode(3, 6), planes[(3, 6)])
    assert np.array_equal(Bundle.open(path=path).decode(4, 12), planes[(4, 12)])


def test_open_maps_io_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        Bundle.open(tmp_path / "missing.kiv")
    assert missing.value.filename == str(tmp_path / "missing.kiv")
    with pytest.raises(IsADirectoryError):
        Bundle.open(tmp_path)
    with pytest.raises(NotADirectoryError):
        (tmp_path / "file").write_bytes(b"")
        Bundle.open(tmp_path / "file" / "bundle.kiv")
    with pytest.raises(ValueError, match="null"):
        Bundle.open(str(tmp_path / "bad\0name.kiv"))
    with pytest.raises(TypeError, match="'path'"):
        Bundle.open(42)


def test_open_refuses_an_invalid_file_with_the_parser_message(tmp_path):
    path = tmp_path / "short.kiv"
    path.write_bytes(b"KIV\0")
    with pytest.raises(ValueError, match="^file is smaller than the fixed header$"):
        Bundle.open(os.fspath(path))


# ----------------------------------------------------------- borrow and type


class Reentrant:
    """An int whose conversion calls back into the bundle being called."""

    def __init__(self, call):
        self.call = call
        self.seen = None

    def __index__(self):
        try:
            self.call()
        except RuntimeError as error:
            self.seen = error
        return 0


def test_a_conflicting_borrow_fails_at_once(v2, planes):
    bundle = Bundle(v2.bytes())
    for call in (
        lambda: bundle.decode(3, 0),
        lambda: bundle.frame_count,
        lambda: repr(bundle),
        lambda: bundle.clear_cache(),
        lambda: bundle.series(3, 0, 0),
    ):
        probe = Reentrant(call)
        assert np.array_equal(bundle.decode(3, probe), planes[(3, 0)])
        assert probe.seen is not None and "borrowed" in str(probe.seen)
    # Borrows end with their call.
    assert bundle.frame_count == len(OFFSETS)
    assert np.array_equal(bundle.decode(4, 3), planes[(4, 3)])


def test_bundle_type_is_immutable_and_final():
    with pytest.raises(TypeError):
        Bundle.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (Bundle,), {})


def test_properties_are_read_only(v2):
    bundle = Bundle(v2.bytes())
    with pytest.raises(AttributeError):
        bundle.frame_count = 3


# ------------------------------------------------------------------ surface


def test_module_surface():
    assert _native.__doc__ == "Kiv bundle decoder and experimental native encoder"
    names = [name for name in vars(_native) if not name.startswith("__")]
    assert names[0] == "Bundle"
    order = [
        "convert_bin",
        "encode_poster",
        "quantize",
        "gdal_info",
        "write_store",
        "encode_residual",
        "decimate",
        "catalogue",
        "inventory",
    ]
    registered = [name for name in names[1:]]
    assert registered == [name for name in order if name in registered]


@pytest.mark.parametrize(
    "callable_, text",
    [
        (Bundle, "(data)"),
        (Bundle.open, "(path)"),
        (Bundle.decode, "(self, /, variable_id, frame_offset)"),
        (Bundle.series, "(self, /, variable_id, column, row)"),
        (Bundle.clear_cache, "(self, /)"),
        (_native.encode_poster, "(codes, width, height)"),
        (_native.encode_residual, "(current, base)"),
        (_native.decimate, "(codes, width, height, factor=2)"),
    ],
)
def test_signatures(callable_, text):
    assert str(inspect.signature(callable_)) == text


def test_bound_method_signatures(v2):
    bundle = Bundle(v2.bytes())
    assert str(inspect.signature(bundle.decode)) == "(variable_id, frame_offset)"
    assert str(inspect.signature(bundle.series)) == "(variable_id, column, row)"
    assert Bundle.open.__doc__.endswith("Open a bundle from a path.")
    assert Bundle.decode.__doc__.endswith("Decode one plane to its quantized codes.")
    assert Bundle.series.__doc__.endswith("One grid cell's code on every frame of the axis, in axis order.")


def test_hostile_metadata_is_refused_or_converted_never_fatal(document, planes):
    """Nesting beyond the reader's bound is refused when the bundle opens, in a
    child process so that a crash shows as a signal rather than ending the run."""
    compact = json.dumps(document, separators=(",", ":"))
    deep = compact[:-1] + ',"x":' + "[" * 100000 + "]" * 100000 + ',"after":1}'
    data = kf.tiled(document, planes, tile=(4, 4), text=deep.encode()).bytes()
    script = (
        "import sys\n"
        "from kiv._native import Bundle\n"
        "data = sys.stdin.buffer.read()\n"
        "try:\n"
        "    Bundle(data).metadata\n"
        "except ValueError as error:\n"
        "    print(error)\n"
    )
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", script], input=data, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().strip() == "metadata is not valid JSON"

    # Within the bound, the same member converts.
    nested = compact[:-1] + ',"x":' + "[" * 1000 + "]" * 1000 + ',"after":1}'
    value = Bundle(kf.tiled(document, planes, tile=(4, 4), text=nested.encode()).bytes()).metadata
    assert value["after"] == 1
    depth, inner = 0, value["x"]
    while inner:
        depth, inner = depth + 1, inner[0]
    assert depth == 999


def test_metadata_with_many_keys_converts_in_linear_time(document, planes):
    import time

    extra = {f"k{i}": i for i in range(160000)}
    text = json.dumps({**document, **extra}, separators=(",", ":")).encode()
    bundle = Bundle(kf.tiled(document, planes, tile=(4, 4), text=text).bytes())
    started = time.perf_counter()
    value = bundle.metadata
    elapsed = time.perf_counter() - started
    assert value["k159999"] == 159999 and list(value)[-1] == "k159999"
    assert elapsed < 5, f"{elapsed:.1f} s for 160,000 keys"  # a linear parse takes a fraction of a second


@pytest.mark.parametrize("tail", [b"\0", b"\0garbage", b" \0 ", b"\0{}"])
def test_a_nul_after_the_document_is_not_json(document, planes, tail):
    text = json.dumps(document, separators=(",", ":")).encode() + tail
    with pytest.raises(ValueError, match="^metadata is not valid JSON$"):
        Bundle(kf.tiled(document, planes, tile=(4, 4), text=text).bytes())
