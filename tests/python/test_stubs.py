"""The type stubs of kiv._native and kiv._cluster agree with the modules that are installed."""

import subprocess
import sys

import pytest

pytest.importorskip("mypy")


@pytest.mark.parametrize("module", ["kiv._native", "kiv._cluster"])
def test_stubs_match_the_runtime_module(tmp_path, module):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, "--concise"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_package_type_checks_against_its_stubs(tmp_path):
    import kiv

    package = kiv.__path__[0]
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-incremental", "-p", "kiv"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=600,
        env={"MYPYPATH": "", "PATH": "", "HOME": str(tmp_path)},
    )
    assert result.returncode == 0, f"{package}\n{result.stdout}{result.stderr}"
