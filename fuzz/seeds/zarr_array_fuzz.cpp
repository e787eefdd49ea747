// Writes array documents of both layouts, with and without kiv.delta and with the
// index at the start, into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>

#include "support/json_text.hpp"
#include "zarr/documents.hpp"

// Seeds are pretty-printed array documents written as seed0.json upward; a wrong argument count
// exits with 2 before any file is written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    using kiv::zarr::Geometry;
    const kiv::json::Value variable = kiv::testing::json_value(
        R"({"numericId":1,"id":"tmp2m","quantization":{"type":"linear","offset":-40.0,"scale":0.5,)"
        R"("minimumCode":0,"maximumCode":200,"nodataCode":255}})");
    int index = 0;
    const auto write = [&](const kiv::json::Value& document) {
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(index++) + ".json",
                      std::ios::binary)
            << kiv::json::to_pretty_json(document);
    };
    // Each pass writes one tiled and one series geometry, giving four seeds: two without delta,
    // then two with it.
    for (const bool delta : {false, true}) {
        write(kiv::zarr::array_document(Geometry::tiled(13, 721, 1440, 512, 256), variable,
                                        "previous", delta));
        write(kiv::zarr::array_document(Geometry::series(13, 5, 7, 8, 8), variable, "raw", delta));
    }
    kiv::json::Value start =
        kiv::zarr::array_document(Geometry::tiled(2, 3, 4, 2, 2), variable, "raw", false);
    // The built document is edited in place, so the reader also meets an index at the start and a
    // "/" key separator in the first codec and the key encoding.
    start["codecs"][0]["configuration"]["index_location"] = "start";
    start["chunk_key_encoding"]["configuration"] = kiv::json::Value::object({{"separator", "/"}});
    write(start);
    return 0;
}
