"""The last line of `make test` counts the C++ and Python tests from their runners' reports."""

import subprocess
import sys

from conftest import ROOT

SUMMARY = ROOT / "scripts" / "test_summary.py"

# As ctest --output-junit writes its report: one suite, its counts as attributes.
CTEST = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5" failures="1" disabled="1" skipped="0" hostname="" time="0">
  <testcase name="A.One" classname="A.One" time="0.1" status="run"/>
</testsuite>
"""


def summary(*reports):
    result = subprocess.run([sys.executable, SUMMARY, *map(str, reports)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_the_summary_adds_the_tests_of_both_runners(tmp_path):
    # A real pytest report: two passes, a failure, an error in set-up and a skip.
    (tmp_path / "test_sample.py").write_text(
        "import pytest\n"
        "@pytest.fixture\n"
        "def broken():\n    raise OSError('no')\n"
        "def test_a(): pass\n"
        "def test_b(): pass\n"
        "def test_c(): assert False\n"
        "def test_d(broken): pass\n"
        "@pytest.mark.skip\n"
        "def test_e(): pass\n"
    )
    subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_sample.py", "--junitxml=pytest.xml"],
        cwd=tmp_path,
        capture_output=True,
        timeout=300,
    )
    (tmp_path / "ctest.xml").write_text(CTEST)
    assert summary(tmp_path / "ctest.xml", tmp_path / "pytest.xml") == ["5 passed, 3 failed"]


def test_a_suite_that_did_not_run_counts_as_a_failure(tmp_path):
    (tmp_path / "ctest.xml").write_text(CTEST)
    assert summary(tmp_path / "ctest.xml", tmp_path / "pytest.xml") == [
        f"no test results in {tmp_path / 'pytest.xml'}: that suite did not run",
        "3 passed, 2 failed",
    ]
