"""Whole builds over a PNG-packed run whose sea-level pressure field in the f002 file, a lead
after the first, is damaged (tests/fixtures/png_damage_fixtures.py). GDAL reads every such
field as a constant plane without an error; the build must fail with the file, the field and
the decoder's reason, and publish nothing."""

import pytest
from kiv import _native

BUNDLES = ["tmp2m", "prmsl", "wind10m"]

DAMAGES = {
    "signature": "GRIB2 PNG field: no PNG signature",
    "chunk_crc": "GRIB2 PNG field: bad CRC in the chunk at byte 33",
    "row_filter": "GRIB2 PNG field: unknown row filter 5",
    "cut_idat": "GRIB2 PNG field: inflate failed: invalid or corrupt zlib stream",
    "image_row_short": "GRIB2 PNG field: inflated size does not match the image",
    "header_row_short": "GRIB2 PNG field: image of 36x18 pixels of 16 bits cannot hold 684 values of 16 bits",
    "bit_depth": "GRIB2 PNG field: image of 36x19 pixels of 8 bits cannot hold 684 values of 16 bits",
}


def build(run, tmp_path, **options):
    return _native.convert_bin(
        [run],
        tmp_path / "out",
        bundle_ids=BUNDLES,
        expected_hours=3,
        zstd_level=3,
        manifest_path=tmp_path / "manifest.json",
        latest_path=tmp_path / "latest.json",
        **options,
    )


def test_the_clean_run_builds(input_files, tmp_path):
    report = build(input_files / "png_damage" / "clean", tmp_path)
    assert [entry["variable"] for entry in report["bundles"]] == BUNDLES
    assert (tmp_path / "manifest.json").is_file()


@pytest.mark.parametrize("damage", sorted(DAMAGES))
@pytest.mark.parametrize("workers", [1, 4])
def test_a_damaged_field_in_a_later_lead_fails_the_build(input_files, tmp_path, damage, workers):
    run = input_files / "png_damage" / damage
    damaged = run / "gfs.t00z.pgrb2.0p25.f002.grib2"
    with pytest.raises(RuntimeError) as raised:
        build(run, tmp_path, extract_workers=workers)
    assert str(raised.value) == f'cannot decode band 2 (prmsl) of "{damaged}": {DAMAGES[damage]}'
    published = [p for p in tmp_path.rglob("*") if p.is_file()]
    assert published == []
