"""Native quantize against the same formula written as vectorised NumPy.

Prints, per codebook, the native time divided by NumPy's on a 1440 x 721 plane
(lower is better; the target is at most 0.2), both measured in this run.
"""

import numpy as np
from _timing import best_time
from kiv import _native

WIDTH, HEIGHT = 1440, 721
REPEATS = 15


def numpy_linear(values, offset, maximum, scale):
    if not np.isfinite(values).all():
        raise RuntimeError("plane contains non-finite values")
    codes = np.floor((np.clip(values, offset, maximum) - offset) / scale + 0.5)
    return np.minimum(codes, 255).astype(np.uint8)


def numpy_log1p(values, trace, scale, maximum, maximum_code, overflow_code):
    if not np.isfinite(values).all():
        raise RuntimeError("plane contains non-finite values")

    def level(x):
        return np.log1p(np.minimum(maximum, np.maximum(x, 0.0)) / scale)

    low = level(np.float64(trace))
    span = level(np.float64(maximum)) - low
    codes = np.floor((level(values) - low) / span * (maximum_code - 1) + 0.5) + 1
    codes = np.minimum(np.clip(codes, 1, maximum_code), 255)
    codes = np.where(values < trace, 0, np.where(values > maximum, overflow_code, codes))
    return codes.astype(np.uint8)


def compare(name, values, native, baseline):
    # NumPy's log1p may round differently from the C library's in the last
    # place, which can move a value sitting on a code boundary; report, not fail.
    # The comparison also warms both sides up before they are timed.
    differing = np.count_nonzero(native() != baseline())
    if differing:
        print(f"quantize {name}: {differing} of {values.size} codes differ from NumPy's")
    native_time = best_time(native, REPEATS)
    numpy_time = best_time(baseline, REPEATS)
    ratio = native_time / numpy_time
    print(
        f"quantize {name}: native {native_time * 1e3:.2f} ms, numpy {numpy_time * 1e3:.2f} ms, "
        f"ratio {ratio:.3f} (target <= 0.2)"
    )
    return ratio


def main():
    rng = np.random.default_rng(2024)
    latitude = np.linspace(90, -90, HEIGHT)[:, None]
    longitude = np.linspace(-180, 180, WIDTH, endpoint=False)[None, :]
    temperature = 30 * np.cos(np.radians(latitude)) - 10 + 8 * np.sin(np.radians(3 * longitude))
    temperature = (temperature + rng.normal(0, 3, (HEIGHT, WIDTH))).ravel()
    # Rain rates in mm/h: mostly light, a long tail, some dry cells.
    rain = rng.gamma(0.5, 2.0, HEIGHT * WIDTH)

    compare(
        "tmp2m (linear)",
        temperature,
        lambda: _native.quantize("quality", "tmp2m", temperature),
        lambda: numpy_linear(temperature, -60.0, 50.0, 0.5),
    )
    compare(
        "prate (log1p)",
        rain,
        lambda: _native.quantize("quality", "prate", rain),
        lambda: numpy_log1p(rain, 0.01, 0.05, 128.0, 253, 254),
    )


if __name__ == "__main__":
    main()
