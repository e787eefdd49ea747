"""The last line of `make test`: the C++ and Python tests together, "N passed, N failed".

Usage: test_summary.py CTEST_JUNIT PYTEST_JUNIT. Each report is the JUnit XML its runner
wrote; a report that is missing (its suite did not get to run) is said on a line of its own
above the summary and counts one failure.
"""

import sys
import xml.etree.ElementTree as ElementTree


def counts(path):
    """(passed, failed) of one JUnit report; skipped tests count as neither."""
    root = ElementTree.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else root.iter("testsuite")
    passed = failed = 0
    for suite in suites:
        total = int(suite.get("tests", 0))
        broken = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
        skipped = int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
        passed += total - broken - skipped
        failed += broken
    return passed, failed


def main(reports):
    passed = failed = 0
    for path in reports:
        try:
            ran, broke = counts(path)
        except (OSError, ElementTree.ParseError):
            print(f"no test results in {path}: that suite did not run")
            ran, broke = 0, 1
        passed += ran
        failed += broke
    print(f"{passed} passed, {failed} failed")


if __name__ == "__main__":
    main(sys.argv[1:])
