// Writes valid manifests (and a few near misses) into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    // The first manifest's prate segments sum to its byteLength of 3 + 4 = 7, and one path climbs
    // with "../..". The second has byteLength at the signed 64-bit maximum and a metadataJson
    // holding escaped JSON. The near misses include a repeated variable with empty segments and a
    // zero length, a missing schemaVersion, a URL path, a float length and an uppercase crc32.
    // Another near miss is a version 1 document without bundles.
    const char* texts[] = {
        // the target's reference manifest, in another key order
        R"({"bundles": [{"variable": "tmp2m", "path": "tmp2m.kiv", "byteLength": 900,
  "crc32": "0000abcd", "variants": [{"path": "tmp2m.half.kiv", "width": 2, "height": 2,
  "byteLength": 300, "crc32": "00000001", "bandwidth": 40}],
  "zarr": {"path": "tmp2m.zarr", "byteLength": 700, "crc32": "12345678"}},
 {"variable": "prate", "zarr": {"segments": [
  {"path": "../../r1/prate.zarr", "byteLength": 3, "crc32": "00000000"},
  {"path": "r2/prate.zarr", "byteLength": 4, "crc32": "00000001"}], "byteLength": 7}}],
 "schemaVersion": 5, "model": "GFS", "product": "pgrb2.0p25",
 "runTime": "2025-03-01T06:00:00Z", "forecastHours": 120})",
        // a container-less build with a poster, series store and grid
        R"({"schemaVersion": 5, "model": "HRRR", "product": "wrfsfc",
 "runTime": "2025-03-01T06:00:00Z", "forecastHours": 48, "bundles": [
 {"variable": "tmp2m", "grid": {"width": 2441, "height": 1051, "layout": "row-major",
  "firstLongitude": -134.1, "latitudeStep": -0.03, "wrapLongitude": false},
  "variants": [{"width": 1221, "height": 526, "bandwidth": 12,
   "zarr": {"path": "tmp2m.half.zarr", "byteLength": 10, "crc32": "0a0b0c0d"}}],
  "poster": {"path": "tmp2m.poster.bin", "width": 4, "height": 4, "byteLength": 9,
   "crc32": "ffffffff", "metadataJson": "{\"schemaVersion\": 3, \"label\": \"\\u00e9\"}"},
  "zarr": {"path": "tmp2m.zarr", "byteLength": 99, "crc32": "00000000"},
  "series": {"path": "tmp2m.series.zarr", "byteLength": 50, "crc32": "00000009"}},
 {"variable": "prate", "path": "sub/prate.kiv", "byteLength": 9223372036854775807,
  "crc32": "deadbeef"}]})",
        // near misses
        R"({"schemaVersion": 5, "model": "GFS", "bundles": [{"variable": "tmp2m",
 "byteLength": 4}, {"variable": "tmp2m", "zarr": {"segments": [], "byteLength": 0}}]})",
        R"({"model": "GFS", "bundles": [{"variable": "prate", "path": "https://x/prate.kiv",
 "byteLength": 1.0, "crc32": "0A1B2C3D"}]})",
        R"({"schemaVersion": 1, "model": "GFS", "product": "pgrb2.0p25", "run": "r1",
 "runTime": "2025-03-01T06:00:00Z", "manifestPath": "runs/r1/manifest.json",
 "manifestCrc32": "0a1b2c3d"})",
    };
    // Files are named seed0.json to seed4.json, written in binary mode.
    int index = 0;
    for (const char* text : texts) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(index++) + ".json";
        std::ofstream(path, std::ios::binary) << text;
    }
    return 0;
}
