# Quick start: `make demo` runs the sample job, `make test` runs every test.
VENV   := .venv
PYTHON := $(VENV)/bin/python
BUILD  := build/cpp
FUZZ_BUILD := build/fuzz
TSAN_BUILD := build/tsan
FUZZ_SECONDS ?= 20
JOBS   ?= $(shell nproc)

REPORTS := build/reports

.PHONY: setup lint format cpp python test test-suites test-cpp test-python tsan fuzz bench demo wheel wheel-check clean

setup:
	@bash scripts/setup.sh

# Formatting and layering are part of the test run; ruff formats and lints the Python.
lint: setup
	@bash scripts/check_format.sh
	@bash scripts/check_layers.sh
	@$(VENV)/bin/ruff check --quiet .
	@$(VENV)/bin/ruff format --check --quiet .

format: setup
	@git ls-files -co --exclude-standard -- 'src/*' 'tests/*' 'bench/*' 'fuzz/*' 'tools/*' | \
	  grep -E '\.(cpp|hpp)$$' | xargs clang-format-19 -i
	@$(VENV)/bin/ruff check --fix --quiet .
	@$(VENV)/bin/ruff format --quiet .

cpp: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=ON -DKIV_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

python: setup
	@echo "python: compiling the native engine and installing kiv into $(VENV) (the first time takes several minutes)"
	@$(PYTHON) -m pip install -q --no-build-isolation .

test-cpp: cpp
	@mkdir -p $(REPORTS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --output-junit $(CURDIR)/$(REPORTS)/ctest.xml

test-python: python
	@mkdir -p $(REPORTS)
	$(PYTHON) -m pytest -q tests/python --junitxml=$(REPORTS)/pytest.xml

fuzz: setup
	@bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The threaded code that needs neither GDAL nor TBB, under ThreadSanitizer.
tsan: setup
	@bash scripts/tsan.sh $(TSAN_BUILD)

# Every suite runs even when another fails; the last line counts the C++ and Python tests.
test:
	@rm -f $(REPORTS)/ctest.xml $(REPORTS)/pytest.xml
	@$(MAKE) --no-print-directory -k test-suites; status=$$?; \
	  python3 scripts/test_summary.py $(REPORTS)/ctest.xml $(REPORTS)/pytest.xml; exit $$status

test-suites: lint test-cpp test-python tsan fuzz

bench: cpp python
	@bash scripts/bench.sh $(BUILD) $(PYTHON)

# The main job on a synthetic GFS run written into build/demo on first use.
demo: python
	@$(PYTHON) tools/demo.py build/demo

# Debian's sources of the wheel's libraries, PROJ's database tools, and the clean root.
WHEEL_APT := dpkg-dev sqlite3 libsqlite3-dev libopenjp2-7-dev debootstrap

# One self-contained wheel for CPython 3.11 and later, into dist/; its libraries are built
# once under build/wheel.
wheel:
	@bash scripts/setup.sh $(WHEEL_APT)
	@bash scripts/wheel/build.sh $(PYTHON)

# The wheel installed and run on the other CPythons here and in a minimal Debian root.
wheel-check: wheel
	@bash scripts/wheel/check.sh $(PYTHON)

clean:
	rm -rf build
