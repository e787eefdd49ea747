// Writes shard indexes (a two-byte chunk count, then the index) into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zarr/shard.hpp"

// Each seed is laid out the way the shard index target reads it: two bytes of chunk count, low
// byte first, then the bytes from encode_shard_index.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    using kiv::zarr::ChunkRange;
    using kiv::zarr::IndexEntry;
    // Four indexes: empty, one chunk, a missing chunk between two present ones, and 27 entries
    // each at offset 2^53 - 1.
    const std::vector<std::vector<IndexEntry>> indexes = {
        {},
        {ChunkRange{0, 100}},
        {ChunkRange{0, 10}, std::nullopt, ChunkRange{10, 20}},
        std::vector<IndexEntry>(27, ChunkRange{(std::uint64_t{1} << 53) - 1, 1}),
    };
    int index = 0;
    for (const auto& entries : indexes) {
        // For 27 entries the prefix is bytes 27 and 0, which the target reads back as data[0] |
        // data[1] << 8.
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(entries.size()),
                                           static_cast<std::uint8_t>(entries.size() >> 8)};
        const auto encoded = kiv::zarr::encode_shard_index(entries);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(index++) + ".bin",
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}
