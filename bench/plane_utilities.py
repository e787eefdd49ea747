"""Plane utilities against NumPy/zlib doing the same work in the same process.

Prints, per operation, the native time over the baseline time (below 1 is faster).
"""

import zlib

import numpy as np
from _timing import best_time
from kiv import _native

WIDTH, HEIGHT = 1440, 721
ROUNDS = 50


def poster_baseline(plane):
    reduced = plane.reshape(HEIGHT, WIDTH)[::2, ::2]
    stored = reduced.copy()
    stored[1:] -= reduced[:-1]
    compressor = zlib.compressobj(9, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY)
    return compressor.compress(stored.tobytes()) + compressor.flush()


def main():
    rng = np.random.default_rng(1)
    current = rng.integers(0, 256, WIDTH * HEIGHT, dtype=np.uint8)
    base = rng.integers(0, 256, WIDTH * HEIGHT, dtype=np.uint8)
    smooth = (np.add.outer(np.arange(HEIGHT), np.arange(WIDTH)) // 16).astype(np.uint8).ravel()

    assert np.array_equal(_native.encode_residual(current, base), current - base)
    assert _native.encode_poster(smooth, WIDTH, HEIGHT)[0] == poster_baseline(smooth)

    cases = [
        ("encode_residual", lambda: _native.encode_residual(current, base), lambda: current - base),
        (
            "decimate x2",
            lambda: _native.decimate(current, WIDTH, HEIGHT, 2),
            lambda: current.reshape(HEIGHT, WIDTH)[::2, ::2].ravel(),
        ),
        ("encode_poster", lambda: _native.encode_poster(smooth, WIDTH, HEIGHT), lambda: poster_baseline(smooth)),
    ]
    print(f"plane {WIDTH} x {HEIGHT}, best of {ROUNDS}")
    for name, native, baseline in cases:
        ratio = best_time(native, ROUNDS) / best_time(baseline, ROUNDS)
        print(f"{name:16} native / baseline = {ratio:.2f}")


if __name__ == "__main__":
    main()
