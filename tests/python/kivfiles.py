"""Builds small .kiv containers from planes of codes, for the Python tests.

Both container versions are laid out from scratch with struct packing so that
tests can decode what they built and corrupt any byte of it on purpose.
"""

import json
import struct
import zlib
from dataclasses import dataclass, field

import numpy as np
import zstandard

RAW, ANCHOR, PREVIOUS, ZERO = 0, 1, 2, 3
NONE, ZSTD, ZSTD_DICT = 0, 1, 2
NO_DEPENDENCY = 0xFFFF


def align8(x):
    return (x + 7) // 8 * 8


def crc32(data):
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


def compress(data):
    return zstandard.ZstdCompressor(level=3, write_checksum=True).compress(bytes(data))


def metadata(width, height, offsets, variable_ids, **extra):
    """A minimal valid document: a uniform axis as stepHours, any other as hours."""
    steps = {b - a for a, b in zip(offsets, offsets[1:])}
    uniform = len(steps) <= 1
    time = {"frameCount": len(offsets), "firstForecastHour": offsets[0]}
    if uniform:
        time["stepHours"] = steps.pop() if steps else 1
    else:
        time["hours"] = list(offsets)
    document = {
        "schemaVersion": 1 if uniform else 2,
        "grid": {"width": width, "height": height},
        "time": time,
        "variables": [{"numericId": v, "id": f"var{v}"} for v in variable_ids],
    }
    document.update(extra)
    return document


@dataclass
class Container:
    """A built file and where its parts lie."""

    data: bytearray
    index_offset: int
    data_offset: int
    payloads: list = field(default_factory=list)  # (offset, length) of every payload, in file order
    entries: list = field(default_factory=list)  # file offset of every v1 index entry or v2 chunk entry

    # Field offsets inside an entry, to corrupt them on purpose.
    V1_COMPRESSION, V1_CRC, V1_MINIMUM, V1_MAXIMUM = 2, 28, 32, 33
    V2_CRC = 4

    def bytes(self):
        return bytes(self.data)


def _assemble(version, document, index, payloads, dictionary=b"", text=None):
    text = text if text is not None else json.dumps(document, separators=(",", ":")).encode()
    index_offset = align8(80 + len(text))
    dictionary_offset = align8(index_offset + len(index)) if dictionary else 0
    data_offset = align8(dictionary_offset + len(dictionary)) if dictionary else align8(index_offset + len(index))
    end = data_offset + sum(len(p) for p in payloads)
    file_size = align8(end)
    data = bytearray(file_size)
    data[:80] = b"KIV\0\0\0\0\0" + struct.pack(
        "<HHIQQQQQQQQ",
        version,
        80,
        0,
        file_size,
        80,
        len(text),
        index_offset,
        len(index),
        data_offset,
        dictionary_offset,
        len(dictionary),
    )
    data[80 : 80 + len(text)] = text
    data[index_offset : index_offset + len(index)] = index
    data[dictionary_offset : dictionary_offset + len(dictionary)] = dictionary
    position = data_offset
    ranges = []
    for payload in payloads:
        data[position : position + len(payload)] = payload
        ranges.append((position, len(payload)))
        position += len(payload)
    return Container(data, index_offset, data_offset, ranges)


def plane_major(document, planes, compression=ZSTD, predictors=None, payloads=None, dictionary=b""):
    """Version 1 from planes[(variable_id, frame_offset)]; predictors maps a variable to
    RAW (default), PREVIOUS (residual chain over the axis, one group) or ZERO (every
    plane of that variable must be zeros); payloads replaces the stored payload of
    chosen (variable_id, frame_offset) planes."""
    predictors = predictors or {}
    replaced = payloads or {}
    offsets = _axis(document)
    entries, payloads = [], []
    for variable in sorted(v["numericId"] for v in document["variables"]):
        predictor = predictors.get(variable, RAW)
        for position, offset in enumerate(offsets):
            plane = np.asarray(planes[(variable, offset)], dtype=np.uint8)
            kind, dependency, stored = RAW, NO_DEPENDENCY, plane
            if predictor == ZERO:
                kind, stored = ZERO, None
            elif predictor == PREVIOUS and position > 0:
                previous = np.asarray(planes[(variable, offsets[position - 1])], dtype=np.uint8)
                kind, dependency, stored = PREVIOUS, offsets[position - 1], plane - previous
            payload = b"" if stored is None else (compress(stored) if compression == ZSTD else stored.tobytes())
            payload = replaced.get((variable, offset), payload)
            entries.append((variable, kind, compression, offset, dependency, plane, payload))
            if payload:
                payloads.append(payload)
    index = bytearray(struct.pack("<4sHHII", b"IDX1", 40, 1, len(entries), 0))
    entry_at = []
    layout = _assemble(1, document, bytes(16 + 40 * len(entries)), payloads, dictionary)
    position = layout.data_offset
    for variable, kind, method, offset, dependency, plane, payload in entries:
        payload_offset = position if payload else 0
        position += len(payload)
        low, high = (int(plane.min()), int(plane.max())) if plane.size else (255, 0)
        entry_at.append(layout.index_offset + len(index))
        index += struct.pack(
            "<BBBBHHH2sIQII BB6s".replace(" ", ""),
            variable,
            kind,
            method,
            0,
            offset,
            dependency,
            0,
            b"\0\0",
            len(payload),
            payload_offset,
            plane.size,
            crc32(plane),
            low,
            high,
            bytes(6),
        )
    layout.data[layout.index_offset : layout.index_offset + len(index)] = index
    layout.entries = entry_at
    return layout


def tiled(document, planes, tile, groups=None, predictors=None, text=None):
    """Version 2 from planes[(variable_id, frame_offset)] cut in tile = (width, height)
    tiles; groups are (first frame, frame count) pairs (one group by default);
    predictors maps a variable to RAW or PREVIOUS (default); text, when given, is
    stored as the metadata section instead of the compact form of `document`."""
    predictors = predictors or {}
    offsets = _axis(document)
    width, height = document["grid"]["width"], document["grid"]["height"]
    tile_width, tile_height = tile
    columns, rows = -(-width // tile_width), -(-height // tile_height)
    groups = groups or [(0, len(offsets))]
    variables = sorted(v["numericId"] for v in document["variables"])
    chunks = []
    for first, count in groups:
        for t in range(columns * rows):
            x0, y0 = (t % columns) * tile_width, (t // columns) * tile_height
            for variable in variables:
                frames = [
                    np.asarray(planes[(variable, offsets[first + j])], dtype=np.uint8)
                    .reshape(height, width)[y0 : y0 + tile_height, x0 : x0 + tile_width]
                    .ravel()
                    for j in range(count)
                ]
                raw = np.concatenate(frames)
                stored = list(frames)
                if predictors.get(variable, PREVIOUS) == PREVIOUS:
                    stored = [frames[0]] + [frames[j] - frames[j - 1] for j in range(1, count)]
                chunks.append((compress(np.concatenate(stored)), crc32(raw)))
    index = bytearray(
        struct.pack(
            "<4sHHHHHBBIIQ",
            b"IDX2",
            2,
            32,
            tile_width,
            tile_height,
            len(groups),
            len(variables),
            ZSTD,
            len(chunks),
            0,
            0,
        )
    )
    for variable in variables:
        index += struct.pack("<BBH", variable, predictors.get(variable, PREVIOUS), 0)
    for first, count in groups:
        index += struct.pack("<HBB", first, count, 0)
    chunk_table = len(index)
    for payload, crc in chunks:
        index += struct.pack("<II", len(payload), crc)
    layout = _assemble(2, document, bytes(index), [payload for payload, _ in chunks], text=text)
    layout.entries = [layout.index_offset + chunk_table + 8 * i for i in range(len(chunks))]
    return layout


def _axis(document):
    time = document["time"]
    listed = time.get("hours", time.get("frameOffsets"))
    if listed is not None:
        return list(listed)
    first = time.get("firstForecastHour", time.get("firstFrameOffset"))
    step = time.get("stepHours", time.get("frameStep"))
    return [first + i * step for i in range(time["frameCount"])]


def random_planes(document, seed=0, smooth=True):
    """Planes for every (variable, frame offset) of the document; smooth planes change
    little from frame to frame, as weather does."""
    rng = np.random.default_rng(seed)
    length = document["grid"]["width"] * document["grid"]["height"]
    planes = {}
    for variable in (v["numericId"] for v in document["variables"]):
        plane = rng.integers(0, 256, length, dtype=np.uint8)
        for offset in _axis(document):
            if smooth:
                plane = plane + rng.integers(0, 3, length, dtype=np.uint8)
            else:
                plane = rng.integers(0, 256, length, dtype=np.uint8)
            planes[(variable, offset)] = plane.copy()
    return planes
