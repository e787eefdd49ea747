// Writes small bundles for the writer round trip into the directory argv[1].
// The target reads its parameters one byte each from the end of the input and
// the code noise from the front, so a seed is the noise followed by the
// parameter bytes in reverse order of reading.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Bundle {
    std::uint32_t width, height, tile_width, tile_height;
    std::uint32_t frames, step;
    std::vector<std::uint32_t> groups;  // frame counts, covering the axis
    bool ids[4];                        // tmp2m, prate, refl1000, ugrd850
    std::uint32_t column, row;
    bool noisy;  // arbitrary codes over the smooth field, else the smooth field alone
};

// One byte for a value in [low, high]; a range of one value reads nothing.
void read_as(std::vector<std::uint8_t>& tail, std::uint32_t value, std::uint32_t low,
             std::uint32_t high) {
    if (high > low) tail.push_back(static_cast<std::uint8_t>(value - low));
}

std::vector<std::uint8_t> encode(const Bundle& b) {
    std::vector<std::uint8_t> tail;  // in reading order
    read_as(tail, b.width, 1, 40);
    read_as(tail, b.height, 1, 40);
    read_as(tail, b.tile_width, 1, b.width);
    read_as(tail, b.tile_height, 1, b.height);
    read_as(tail, b.frames, 1, 12);
    read_as(tail, b.step, 1, 6);
    std::uint32_t first = 0;
    for (const auto count : b.groups) {
        read_as(tail, count, 1, b.frames - first);
        first += count;
    }
    std::size_t variables = 0;
    for (const bool chosen : b.ids) {
        tail.push_back(chosen ? 1 : 0);
        variables += chosen;
    }
    read_as(tail, b.column, 0, b.width - 1);
    read_as(tail, b.row, 0, b.height - 1);

    const std::size_t noise = std::max<std::size_t>(variables, 1) * b.frames * b.width * b.height;
    std::vector<std::uint8_t> bytes(noise, 0);
    for (std::size_t i = 0; b.noisy && i < noise; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    bytes.insert(bytes.end(), tail.rbegin(), tail.rend());
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::vector<Bundle> bundles = {
        // A 2 x 2 tiling of a 3 x 3 grid: chunks of 4, 2, 2 and 1 codes per frame.
        {3, 3, 2, 2, 3, 1, {3}, {true, false, false, false}, 1, 2, false},
        // Every variable, both predictors, two groups, clipped edge tiles.
        {40, 40, 16, 8, 12, 6, {6, 6}, {true, true, true, true}, 39, 0, true},
        {1, 1, 1, 1, 1, 1, {1}, {false, true, false, false}, 0, 0, false},
        {17, 5, 4, 5, 7, 3, {1, 2, 4}, {false, true, true, false}, 16, 4, true},
        {9,
         11,
         9,
         1,
         12,
         2,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {true, false, false, true},
         4,
         5,
         false},
    };
    int index = 0;
    for (const auto& bundle : bundles) {
        const auto bytes = encode(bundle);
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(index++) + ".bin",
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}
