"""`kiv convert` and `kiv models` as a user meets them: refusals in one line, producers' run
folders as they come, and a default build that builds what the run's files allow."""

import json
import re

import pytest
from kiv import _native
from test_cli import kiv, published_files

zarr = pytest.importorskip("zarr")


@pytest.fixture(scope="module")
def runs(input_files):
    return input_files / "convert"


def refusal(result):
    """The one line a refused command prints, after checking that it printed nothing else."""
    assert "Traceback" not in result.stderr, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, result.stderr
    return lines[0]


# (arguments after the run folder, exit status, the message's words)
REFUSED = [
    (["--zstd-level", "99", "--container"], 2, "Invalid value for '--zstd-level': 99 is not in the range 1<=x<=22"),
    (["--zstd-level", "3"], 1, "--zstd-level sets the level of the .kiv containers and needs --container"),
    (["--extract-workers", "0"], 2, "Invalid value for '--extract-workers': 0 is not in the range x>=1"),
    (["--compress-workers", "0"], 2, "Invalid value for '--compress-workers'"),
    (["--expected-hours", "-3"], 2, "Invalid value for '--expected-hours'"),
    (["--last-hour", "6"], 1, "--last-hour ends a NetCDF series; a GFS run is GRIB files"),
    (["--run-id", "2024050100"], 1, "--run-id is written into the latest pointer and needs --latest"),
    (["--latest", "{tmp}/latest.json"], 1, "--latest needs --manifest"),
    (["--latest", "{tmp}/latest.json", "--manifest", "{tmp}/m.json"], 1, "--latest needs --run-id"),
    (["--no-zarr"], 1, "--no-zarr needs --container"),
    # Refused by the build itself, in the command's words.
    (
        ["--bundle", "tmp2m", "--compress-workers", "99999999999999"],
        1,
        "--compress-workers: number too large to fit in target type",
    ),
    (["--bbox", "10", "50", "20", "40"], 1, "--bbox 10 50 20 40: SOUTH must lie below NORTH"),
    (
        ["--bundle", "tmp2n"],
        1,
        "--bundle tmp2n: GFS publishes no such bundle (did you mean tmp2m?); `kiv models gfs` lists its 79 bundles",
    ),
    (
        ["--series-bundle", "wind10n"],
        1,
        "--series-bundle wind10n: GFS publishes no such bundle (did you mean wind10m?)",
    ),
    (["--model", "gsf"], 1, "unknown model gsf (did you mean gfs?); the models are gfs, ecmwf"),
    (
        ["--bundle", "tmp2m", "--series-bundle", "prmsl"],
        1,
        "--series-bundle prmsl: this build does not make the prmsl bundle (it makes tmp2m)",
    ),
    # The run has no wave subfolder: the default build leaves the wave bundles out.
    (["--series-bundle", "swell"], 1, "--series-bundle swell: this build does not make the swell bundle"),
    # prate is required in a full GFS manifest, and the run does not carry it.
    (["--manifest", "{tmp}/m.json"], 1, "a GFS manifest needs the prate bundle, which this run cannot make"),
]


@pytest.mark.parametrize("arguments, status, message", REFUSED, ids=[" ".join(c[0]) for c in REFUSED])
def test_a_meaningless_or_out_of_range_option_is_refused_in_one_line(runs, tmp_path, arguments, status, message):
    out = tmp_path / "out"
    result = kiv("convert", runs / "clean", "-o", out, *[a.format(tmp=tmp_path) for a in arguments])
    assert result.returncode == status, result.stderr
    assert "Traceback" not in result.stderr
    # Before the refusal, only the bundles a default build would leave out.
    *before, line = result.stderr.strip().splitlines()
    assert all(w.startswith("WARNING building without the ") for w in before), result.stderr
    assert line.startswith("Error: ") and message in line, result.stderr
    assert not out.exists()


def test_help_says_what_each_option_does():
    text = " ".join(kiv("convert", "--help").stdout.split())
    for words in [
        "Replace an existing manifest that differs from this build's",
        "Bundles are always rebuilt",
        "Stores are always written at level 15",
        "Run id written into the latest pointer",
        "End a NetCDF series at this lead hour",
    ]:
        assert words in text


def test_every_option_is_a_keyword_of_the_build_with_its_default(tmp_path):
    # The build's keywords are listed once, by the engine; the command line maps its options
    # onto them and may add only its own (--json, and --scheduler, which chooses where the
    # build runs), and leaves out only verbose, which it always sets to follow the progress
    # lines.
    import inspect

    from kiv.cli import convert

    keywords = inspect.signature(_native.convert_bin).parameters
    own = ("inputs", "output_dir", "as_json", "scheduler")
    options = {p.name: p for p in convert.params if p.name not in own}
    assert set(options) == set(keywords) - {"inputs", "output_dir", "verbose"}
    # An option left out is not passed on, so the build's own default holds; one with a
    # default of its own must show the build's.
    given = convert.make_context("convert", [str(tmp_path), "--output-dir", str(tmp_path / "out")]).params
    for name in options:
        assert given[name] in (None, ()) or given[name] == keywords[name].default, name


def test_the_default_build_builds_what_the_files_carry_and_names_what_it_leaves_out(runs, tmp_path):
    result = kiv("convert", runs / "clean", "-o", tmp_path / "out", "--skip-variants", "--expected-hours", 3)
    assert result.returncode == 0, result.stderr
    built = [line.split()[0] for line in result.stdout.splitlines()[1:]]
    assert built == ["tmp2m", "prmsl", "wind10m"]
    warnings = [line for line in result.stderr.splitlines() if line.startswith("WARNING")]
    spec = next(s for s in _native.catalogue() if s["id"] == "gfs")
    left_out = [b["id"] for b in spec["bundles"] if b["id"] not in built]
    assert [re.match(r"WARNING building without the (\S+) bundle: ", w)[1] for w in warnings] == left_out
    assert (
        "WARNING building without the htsgw bundle: its wave records are missing "
        "(wave/gfs.t00z.pgrb2.0p25.f000.grib2 does not exist)"
    ) in warnings
    assert (
        "WARNING building without the wind100m bundle: ugrd100m, vgrd100m are not in "
        "gfs.t00z.pgrb2.0p25.f000.grib2" in warnings
    )
    assert "WARNING building without the prate bundle: prate is not in gfs.t00z.pgrb2.0p25.f000.grib2" in warnings


def test_a_run_with_its_wave_subfolder_builds_the_wave_bundles_too(input_files, tmp_path):
    result = kiv("convert", input_files / "family_runs" / "wave", "-o", tmp_path / "out", "--skip-variants")
    assert result.returncode == 0, result.stderr
    assert [line.split()[0] for line in result.stdout.splitlines()[1:]] == ["tmp2m", "prmsl", "htsgw"]
    assert "WARNING building without the htsgw bundle" not in result.stderr


def test_a_run_missing_a_lead_names_the_missing_hour(runs, tmp_path):
    result = kiv("convert", runs / "gap", "-o", tmp_path / "out", "--bundle", "tmp2m")
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1] == (
        "Error: forecast hours must be a contiguous run of the GFS axis: the run misses forecast hour f002"
    )


def build_stores(folder, out):
    result = kiv("convert", folder, "-o", out, "--bundle", "tmp2m", "--bundle", "wind10m", "--skip-variants")
    assert result.returncode == 0, result.stderr
    return result


def test_an_ncep_folder_builds_as_the_same_files_with_grib2_names(runs, tmp_path):
    build_stores(runs / "clean", tmp_path / "named")
    build_stores(runs / "ncep", tmp_path / "ncep")
    assert published_files(tmp_path / "ncep") == published_files(tmp_path / "named")


def test_a_folder_of_several_products_keeps_the_sources_product(runs, tmp_path):
    build_stores(runs / "clean", tmp_path / "named")
    result = build_stores(runs / "ncep_mixed", tmp_path / "mixed")
    assert published_files(tmp_path / "mixed") == published_files(tmp_path / "named")
    warnings = [line for line in result.stderr.splitlines() if line.startswith("WARNING")]
    assert warnings == [
        f"WARNING leaving out 4 pgrb2.1p00 files of {runs / 'ncep_mixed'}: this build reads pgrb2.0p25",
        f"WARNING leaving out 2 pgrb2b.0p25 files of {runs / 'ncep_mixed'}: this build reads pgrb2.0p25",
    ]


def test_a_folder_without_the_sources_product_is_refused_with_the_products_it_holds(runs, tmp_path):
    folder = tmp_path / "run"
    folder.mkdir()
    for path in (runs / "ncep_mixed").iterdir():
        if ".0p25." not in path.name or "pgrb2b" in path.name:
            (folder / path.name).write_bytes(path.read_bytes())
    result = kiv("convert", folder, "-o", tmp_path / "out")
    assert result.returncode == 1
    assert refusal(result) == (
        f"Error: {folder} holds no GFS pgrb2.0p25 files; it holds pgrb2.1p00 (4 files), pgrb2b.0p25 (2 files)"
    )


def test_models_lists_every_model_and_what_each_bundle_holds():
    listed = kiv("models")
    assert listed.returncode == 0, listed.stderr
    catalogue = _native.catalogue()
    for spec in catalogue:
        line = listed.stdout.splitlines().index(
            next(text for text in listed.stdout.splitlines() if text.startswith(spec["id"] + " "))
        )
        assert listed.stdout.splitlines()[line + 1].split() == [b["id"] for b in spec["bundles"]]

    gfs = kiv("models", "gfs").stdout.splitlines()
    assert "  wind10m     vector    10 meter U wind component [m/s], 10 meter V wind component [m/s]" in gfs
    assert "  tmp2m       scalar    2 meter temperature [°C]" in gfs
    assert json.loads(kiv("models", "--json", "gfs").stdout) == catalogue[0]
    unknown = kiv("models", "ecmfw")
    assert unknown.returncode == 1
    assert refusal(unknown).startswith("Error: unknown model ecmfw (did you mean ecmwf?); the models are gfs, ")


@pytest.mark.parametrize("spec", _native.catalogue(), ids=lambda spec: spec["id"])
def test_the_catalogue_lists_the_bundles_a_build_accepts(spec, tmp_path):
    # The build's own refusal of an unpublished bundle lists what it publishes.
    with pytest.raises(RuntimeError) as refused:
        _native.convert_bin([tmp_path], tmp_path / "out", model=spec["id"], bundle_ids=["none"])
    published = re.fullmatch(r"\S+ publishes \[(.*)\], not \[\"none\"\]", str(refused.value))[1]
    assert [b["id"] for b in spec["bundles"]] == re.findall(r'"([^"]+)"', published)


def test_the_header_index_fallback_says_the_build_goes_on():
    from kiv.cli import reworded

    line = "WARNING GRIB2 header index unavailable (bad section 4); falling back to GDAL inspection"
    assert reworded(line) == (
        "WARNING the fast GRIB2 header index could not read this run (bad section 4); the "
        "build goes on correctly through GDAL, only more slowly"
    )
    assert reworded("INFO indexed 4 files") == "INFO indexed 4 files"


def test_the_inventory_is_the_first_files_variables_and_its_family_files(runs, input_files):
    assert _native.inventory(runs / "clean" / "gfs.t00z.pgrb2.0p25.f000.grib2") == [
        "tmp2m",
        "prmsl",
        "ugrd10m",
        "vgrd10m",
    ]
    assert _native.inventory(input_files / "family_runs" / "wave" / "gfs.t00z.pgrb2.0p25.f000.grib2") == [
        "tmp2m",
        "prmsl",
        "htsgw",
    ]
    with pytest.raises(RuntimeError, match="^unsupported model: nope$"):
        _native.inventory(runs / "clean" / "gfs.t00z.pgrb2.0p25.f000.grib2", model="nope")
