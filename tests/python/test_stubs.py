"""The type stubs of kiv._native agree with the module that is installed."""

import subprocess
import sys

import pytest

pytest.importorskip("mypy")


def test_stubs_match_the_runtime_module(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kiv._native", "--concise"],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_package_type_checks_against_its_stubs(tmp_path):
    import kiv

    package = kiv.__path__[0]
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-incremental", "-p", "kiv"],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
        env={"MYPYPATH": "", "PATH": "", "HOME": str(tmp_path)},
    )
    assert result.returncode == 0, f"{package}\n{result.stdout}{result.stderr}"
