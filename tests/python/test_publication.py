"""A build publishes as one transaction, tried as an operator would: links planted at every name,
a rebuild refused or cut short by a full disk, a kill at every rename of a rebuild, two builds
into one folder, and manifest or pointer paths onto the build's own files. After each, nothing
outside the output changed, and what is published is the old run byte for byte or the new one
complete."""

import json
import os
import re
import shutil
import subprocess
import sys
import zlib

import pytest
from kiv import _native

STAGING = ".kiv-stage."


@pytest.fixture(scope="module")
def run(input_files):
    return input_files / "convert" / "clean"


# The first build of a folder, and a rebuild with other data that replaces its manifest.
FIRST = dict(
    bundle_ids=["tmp2m", "prmsl", "wind10m"],
    expected_hours=3,
    zstd_level=3,
    container=True,
    series_bundle_ids=["tmp2m"],
    run_id="r1",
    extract_workers=1,
    compress_workers=1,
)
REBUILD = dict(FIRST, bundle_ids=["tmp2m", "prmsl"], zstd_level=5, run_id="r2", force=True)

BUILD_SCRIPT = """
import json, sys
from kiv import _native
inputs, root, options = json.loads(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
try:
    _native.convert_bin(inputs, root + "/bundles", manifest_path=root + "/manifest.json",
                        latest_path=root + "/latest.json", **options)
except RuntimeError as error:
    print(error)
    sys.exit(3)
"""


def build(run, root, options, inputs=None, env=None):
    """The build in a process of its own, as a publishing pipeline runs it."""
    inputs = [str(run)] if inputs is None else inputs
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {}))
    return subprocess.run(
        [sys.executable, "-c", BUILD_SCRIPT, json.dumps(inputs), str(root), json.dumps(options)],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )


def published(root):
    """Every file under its published name, as path -> bytes; what builds stage left out."""
    return {
        str(p.relative_to(root)): p.read_bytes()
        for p in sorted(root.rglob("*"))
        if p.is_file() and not any(is_staged(part) for part in p.relative_to(root).parts)
    }


def is_staged(name):
    """A staging folder, or a file written beside its name (".NAME.<tag>.tmp")."""
    return name.startswith(STAGING) or re.fullmatch(r"\..+\.[0-9a-f]{8}\.tmp", name) is not None


def staging_areas(root):
    """Whatever builds staged and left in the folder."""
    return sorted(p for p in root.rglob("*") if is_staged(p.name))


def assert_consistent(root):
    """The pointer names the manifest's bytes, and the manifest every file's length and checksum."""
    manifest_bytes = (root / "manifest.json").read_bytes()
    pointer = json.loads((root / "latest.json").read_text())
    assert pointer["manifestCrc32"] == f"{zlib.crc32(manifest_bytes):08x}"
    manifest = json.loads(manifest_bytes)
    for entry in manifest["bundles"]:
        container = root / entry["path"]
        assert container.stat().st_size == entry["byteLength"]
        assert f"{zlib.crc32(container.read_bytes()):08x}" == entry["crc32"]
        store = root / entry["zarr"]["path"] / "zarr.json"
        assert f"{zlib.crc32(store.read_bytes()):08x}" == entry["zarr"]["crc32"]
        _native.Bundle.open(container)


@pytest.fixture(scope="module")
def references(run, tmp_path_factory):
    """The first build, and the rebuild over it, each as a whole folder."""
    first = tmp_path_factory.mktemp("first")
    assert build(run, first, FIRST).returncode == 0
    rebuilt = tmp_path_factory.mktemp("rebuilt")
    shutil.copytree(first, rebuilt, dirs_exist_ok=True)
    result = build(run, rebuilt, REBUILD)
    assert result.returncode == 0, result.stdout + result.stderr
    assert published(rebuilt) != published(first)
    return first, rebuilt


def copy_of(folder, tmp_path, name="root"):
    target = tmp_path / name
    shutil.copytree(folder, target, symlinks=True)
    return target


# Counts the build's renames across all its threads and kills the process just before the one
# numbered RENAME_KILL_AT; the count goes to RENAME_COUNT_FILE at exit.
RENAME_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

static atomic_int renames;

static void count_one(void) {
    const char* at = getenv("RENAME_KILL_AT");
    if (atomic_fetch_add(&renames, 1) + 1 == (at ? atoi(at) : 0)) raise(SIGKILL);
}

int rename(const char* from, const char* to) {
    count_one();
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    count_one();
    int (*real)(int, const char*, int, const char*, unsigned) =
        (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

__attribute__((destructor)) static void report(void) {
    const char* path = getenv("RENAME_COUNT_FILE");
    FILE* file = path ? fopen(path, "w") : NULL;
    if (file) {
        fprintf(file, "%d", atomic_load(&renames));
        fclose(file);
    }
}
"""


@pytest.fixture(scope="module")
def rename_shim(tmp_path_factory):
    if shutil.which("cc") is None:
        pytest.skip("builds a small preload library with cc")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(RENAME_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", folder / "shim.so", folder / "shim.c", "-ldl"], check=True)
    return folder / "shim.so"


def test_a_rebuild_killed_at_any_rename_leaves_the_old_run_or_the_next_build_completes_the_new_one(
    run, references, rename_shim, tmp_path
):
    first, rebuilt = references
    counted = copy_of(first, tmp_path, "counted")
    count_file = tmp_path / "renames"
    result = build(run, counted, REBUILD, env={"LD_PRELOAD": str(rename_shim), "RENAME_COUNT_FILE": str(count_file)})
    assert result.returncode == 0, result.stdout + result.stderr
    count = int(count_file.read_text())
    assert count > 10
    outcomes = set()
    for n in range(1, count + 1):
        root = copy_of(first, tmp_path, f"killed-{n}")
        killed = build(run, root, REBUILD, env={"LD_PRELOAD": str(rename_shim), "RENAME_KILL_AT": str(n)})
        assert killed.returncode == -9, (n, killed.stdout, killed.stderr)
        journals = [area / "journal" for area in staging_areas(root) if (area / "journal").exists()]
        committed = any(journal.read_bytes().split(b"\0")[2] == b"committed" for journal in journals)
        if not committed:
            assert published(root) == published(first), f"rename {n} of {count}"

        # The next build of the folder finishes or takes back what the killed one left before
        # anything else: here it then stops at once, at an input that does not exist.
        recovered = build(run, root, REBUILD, inputs=[str(tmp_path / "missing.grib2")])
        assert "input does not exist" in recovered.stdout, recovered.stdout + recovered.stderr
        assert staging_areas(root) == []
        assert published(root) == published(rebuilt if committed else first), f"rename {n} of {count}"
        assert_consistent(root)
        shutil.rmtree(root)
        outcomes.add(committed)
    assert outcomes == {False, True}  # kills during staging and during publication alike


def test_links_planted_at_every_name_are_replaced_and_never_written_through(run, references, tmp_path):
    root = copy_of(references[0], tmp_path)
    outside = tmp_path / "outside"
    (outside / "store").mkdir(parents=True)
    (outside / "store" / "zarr.json").write_text("{}")
    targets = {}
    for name in (
        "bundles/tmp2m.kiv.tmp",
        "bundles/tmp2m.poster.bin.tmp",
        "bundles/tmp2m.kiv",
        "bundles/prmsl.kiv",
        "bundles/tmp2m.poster.bin",
        "manifest.json.tmp",
        "latest.json.tmp",
        "latest.json",
        "manifest.json",
    ):
        victim = outside / name.replace("/", "-")
        victim.write_text("precious")
        (root / name).unlink(missing_ok=True)
        (root / name).symlink_to(victim)
        targets[name] = victim
    shutil.rmtree(root / "bundles" / "tmp2m.zarr")
    (root / "bundles" / "tmp2m.zarr").symlink_to(outside / "store")
    before = published(outside)

    result = build(run, root, REBUILD)
    assert result.returncode == 0, result.stdout + result.stderr
    assert published(outside) == before
    for name in (
        "bundles/tmp2m.kiv",
        "bundles/prmsl.kiv",
        "bundles/tmp2m.poster.bin",
        "bundles/tmp2m.zarr",
        "manifest.json",
        "latest.json",
    ):
        assert not (root / name).is_symlink(), name
    assert_consistent(root)


def test_a_refused_rebuild_leaves_every_published_file_as_it_was(run, references, tmp_path):
    root = copy_of(references[0], tmp_path)
    before = published(root)
    refused = build(run, root, dict(REBUILD, force=False))
    assert refused.returncode == 3
    assert refused.stdout.startswith("existing manifest describes different data, pass --force to replace it:")
    assert published(root) == before
    assert staging_areas(root) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="mounts a small file system")
def test_a_full_disk_fails_the_rebuild_and_keeps_the_published_run(run, references, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", disk], capture_output=True).returncode:
        pytest.skip("cannot mount a tmpfs here")
    try:
        root = disk / "root"
        shutil.copytree(references[0], root)
        before = published(root)
        # Fill the disk but for a few kilobytes: the rebuild's first files fit, the rest do not.
        filler = disk / "filler"
        with open(filler, "wb") as f:
            free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
            f.write(b"\0" * max(0, free - 24 * 1024))
        failed = build(run, root, REBUILD)
        assert failed.returncode == 3, failed.stdout + failed.stderr
        assert "No space left on device" in failed.stdout
        assert published(root) == before
        assert staging_areas(root) == []

        filler.unlink()
        assert build(run, root, REBUILD).returncode == 0
        assert published(root) == published(references[1])
    finally:
        subprocess.run(["umount", disk], check=True)


def test_a_second_build_into_a_held_folder_fails_at_once_and_touches_nothing(run, references, tmp_path):
    root = copy_of(references[0], tmp_path)
    before = published(root)
    # The first build holds the folder until it has compared its manifest with a pipe no one
    # writes.
    (root / "manifest.json").unlink()
    os.mkfifo(root / "manifest.json")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            BUILD_SCRIPT,
            json.dumps([str(run)]),
            str(root),
            json.dumps(dict(REBUILD, force=False, verbose=True)),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        while line := holder.stderr.readline():
            if line.startswith("INFO wrote ") and ".zarr" in line:
                break
        second = build(run, root, FIRST)
        assert second.returncode == 3
        assert second.stdout.strip() == f'another build is writing "{root / "bundles"}"'
    finally:
        holder.kill()
        holder.wait()
    del before["manifest.json"]
    after = published(root)
    assert after == before


def test_builds_started_together_into_one_folder_never_mix(run, references, tmp_path):
    for trial in range(4):
        root = tmp_path / f"trial-{trial}"
        root.mkdir()
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        builds = [
            subprocess.Popen(
                [
                    sys.executable,
                    "-c",
                    BUILD_SCRIPT,
                    json.dumps([str(run)]),
                    str(root),
                    json.dumps(dict(options, force=True)),
                ],
                stdout=subprocess.PIPE,
                text=True,
                env=env,
            )
            for options in (FIRST, REBUILD)
        ]
        outcomes = [(b.wait(timeout=300), b.stdout.read()) for b in builds]
        for status, message in outcomes:
            assert status == 0 or message.startswith("another build is writing"), message
        assert any(status == 0 for status, _ in outcomes)
        assert staging_areas(root) == []
        assert_consistent(root)


@pytest.mark.parametrize(
    "manifest, latest, written",
    [
        ("bundles/tmp2m.kiv", None, "bundles/tmp2m.kiv"),
        ("bundles/tmp2m.zarr/manifest.json", None, "bundles/tmp2m.zarr"),
        ("bundles/tmp2m.half.zarr", None, "bundles/tmp2m.half.zarr"),
        ("bundles/prmsl.series.zarr/x/manifest.json", None, "bundles/prmsl.series.zarr"),
        ("manifest.json", "bundles/tmp2m.poster.bin", "bundles/tmp2m.poster.bin"),
        ("manifest.json", "bundles/wind10m.half.kiv", "bundles/wind10m.half.kiv"),
        ("manifest.json", "bundles/.kiv-stage.0123abcd/latest.json", "bundles/.kiv-stage.0123abcd"),
    ],
)
def test_a_manifest_or_pointer_onto_the_builds_own_files_is_refused_before_anything_is_written(
    run, references, tmp_path, manifest, latest, written
):
    root = copy_of(references[0], tmp_path)
    before = published(root)
    options = dict(FIRST, force=True, manifest_path=str(root / manifest))
    options["latest_path"] = str(root / latest) if latest else None
    with pytest.raises(RuntimeError) as refused:
        _native.convert_bin([run], root / "bundles", **options)
    what, path = ("latest pointer", latest) if latest else ("manifest", manifest)
    assert str(refused.value) == f'the {what} cannot go to "{root / path}": the build writes "{root / written}"'
    assert published(root) == before
    assert staging_areas(root) == []


def test_the_pointer_and_the_manifest_paths_do_not_depend_on_the_working_directory(run, tmp_path):
    """A relative manifest path beside an absolute output and pointer, given from two folders."""
    pointers = []
    for where in ("a/b", "c"):
        cwd = tmp_path / where
        cwd.mkdir(parents=True)
        relative = os.path.relpath(tmp_path / "out" / "manifest.json", cwd)
        script = (
            "import sys; from kiv import _native; _native.convert_bin([sys.argv[1]], sys.argv[2], "
            "bundle_ids=['tmp2m'], expected_hours=3, zstd_level=3, skip_variants=True, force=True, "
            "manifest_path=sys.argv[3], latest_path=sys.argv[4], run_id='r1')"
        )
        result = subprocess.run(
            [
                sys.executable,
                "-c",
                script,
                str(run),
                str(tmp_path / "out" / "bundles"),
                relative,
                str(tmp_path / "live" / "latest.json"),
            ],
            cwd=cwd,
            capture_output=True,
            text=True,
        )
        assert result.returncode == 0, result.stderr
        pointers.append((tmp_path / "live" / "latest.json").read_bytes())
    assert pointers[0] == pointers[1]
    assert json.loads(pointers[0])["manifestPath"] == str(tmp_path / "out" / "manifest.json")
