"""The build of one run split between processes: groups staged by tasks, published by one."""

import os
from collections.abc import Sequence
from typing import Any, final

_Path = str | os.PathLike[str]

def plan(inputs: Sequence[_Path], output_dir: _Path, **keywords: Any) -> list[dict[str, Any]]: ...
def stage(
    staging_dir: _Path, bundles: Sequence[str], inputs: Sequence[_Path], output_dir: _Path, **keywords: Any
) -> dict[str, Any]: ...

@final
class Publication:
    """Holds an output folder for one build and publishes the groups staged in its area."""

    def __new__(cls, output_dir: _Path) -> Publication: ...
    @property
    def area(self) -> str: ...
    def publish(
        self,
        staged: Sequence[_Path],
        parts: Sequence[str],
        inputs: Sequence[_Path],
        output_dir: _Path,
        **keywords: Any,
    ) -> dict[str, Any]: ...
    def close(self) -> None: ...
