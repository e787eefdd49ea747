"""Bundle.metadata (the native parse and the conversion to Python objects)
against json.loads on the same large metadata text: a bundle's document with
160,000 extra top-level keys and 100,000 small objects (about 6 MB).

Prints both best times and the ratio (lower is better), measured in this run.
"""

import json
import sys
from pathlib import Path

from _timing import best_of

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import kivfiles as kf  # noqa: E402
from kiv._native import Bundle  # noqa: E402

RUNS = 7


def main():
    document = kf.metadata(16, 8, [0, 1, 2], [1])
    document.update({f"key{i}": i for i in range(160000)})
    document["samples"] = [{"t": i * 0.25 - 1e3, "n": -i, "s": f"caf\u00e9 {i}"} for i in range(100000)]
    text = json.dumps(document, separators=(",", ":"), ensure_ascii=False)
    planes = kf.random_planes(document, seed=1)
    bundle = Bundle(kf.tiled(document, planes, tile=(8, 8), text=text.encode()).bytes())
    assert bundle.metadata == json.loads(text)
    loads, metadata = best_of(RUNS, lambda: json.loads(text), lambda: bundle.metadata)
    print(f"document: {len(text.encode())} bytes")
    print(f"json.loads: {loads * 1e3:.1f} ms, Bundle.metadata: {metadata * 1e3:.1f} ms")
    print(f"ratio Bundle.metadata / json.loads: {metadata / loads:.3f}")


if __name__ == "__main__":
    main()
