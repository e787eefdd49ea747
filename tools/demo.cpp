// Writes a small sample container, reads it back with the reader and prints what it holds.
//
//   kiv_demo [directory]     (default build/demo)

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "decode/bundle.hpp"
#include "support/container_builder.hpp"

namespace {

using namespace kiv;

// Reads the whole file as raw bytes for Bundle::open.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void print_structure(const decode::Bundle& bundle) {
    const decode::Structure& s = bundle.structure();
    const decode::Sections& x = s.sections;
    const decode::Metadata& m = s.metadata;
    fmt::print("version      {}\n", s.version);
    fmt::print("file         {} bytes\n", x.file_size);
    // Each section is printed as a half-open byte range [offset, offset + length).
    fmt::print("metadata     [{}, {})\n", x.metadata_offset, x.metadata_offset + x.metadata_length);
    fmt::print("index        [{}, {})\n", x.index_offset, x.index_offset + x.index_length);
    // The dictionary line appears only when that section has a nonzero length.
    if (x.dictionary_length > 0) {
        fmt::print("dictionary   [{}, {})\n", x.dictionary_offset,
                   x.dictionary_offset + x.dictionary_length);
    }
    // The data section has no length of its own here; it runs from its offset to the end of the
    // file.
    fmt::print("data         [{}, {})\n", x.data_offset, x.file_size);
    fmt::print("grid         {} x {} ({} points per plane)\n", m.width, m.height, m.plane_length);
    fmt::print("axis         {} frames of {} s: {}\n", m.frame_count, m.unit_seconds,
               fmt::join(m.frame_offsets, " "));
    fmt::print("variables    {}\n", fmt::join(m.variable_ids, " "));
    // Tiled layouts print their tile grid, frame groups, per-variable predictors and chunk count.
    // Any other layout is read as a PlaneLayout and prints only its entry count.
    if (const auto* tiled = std::get_if<decode::TiledLayout>(&s.layout)) {
        const format::TileGeometry& g = tiled->geometry;
        fmt::print("tiles        {} x {}, {} columns x {} rows\n", g.tile_width, g.tile_height,
                   g.columns(), g.rows());
        std::vector<std::string> groups;
        for (const format::GroupEntry& group : tiled->groups) {
            groups.push_back(
                fmt::format("[{},{})", group.first_frame, group.first_frame + group.frame_count));
        }
        fmt::print("groups       {}\n", fmt::join(groups, " "));
        for (const decode::VariableEntry& v : tiled->variables) {
            fmt::print("predictor    variable {}: {}\n", v.variable_id,
                       format::display_name(v.predictor));
        }
        fmt::print("chunks       {}\n", tiled->chunks.size());
    } else {
        fmt::print("planes       {}\n", std::get<decode::PlaneLayout>(s.layout).entries.size());
    }
}

int run(const std::filesystem::path& directory) {
    // Builds a 72 x 36 grid for variable ids 1 and 2, with nine frame offsets from 0 to 24 in
    // steps of 3.
    const testing::Planes planes =
        testing::smooth_planes(72, 36, {0, 3, 6, 9, 12, 15, 18, 21, 24}, {1, 2});
    testing::V2Options options;
    options.tile_width = 16;
    options.tile_height = 16;
    // The three groups cover frames 0–3, 4–7 and 8, which accounts for all nine frames.
    options.groups = {{0, 4}, {4, 4}, {8, 1}};
    options.predictors = {format::Predictor::previous, format::Predictor::raw};
    const testing::Container container = testing::build_v2(planes, options);

    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / "sample.kiv";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(container.bytes.data()),
                  static_cast<std::streamsize>(container.bytes.size()));
        // This checks the stream state after write, so a failed open or a short write both end the
        // run with status 1.
        if (!out) {
            fmt::print(stderr, "cannot write {}\n", path.string());
            return 1;
        }
    }
    fmt::print("wrote {}\n\n", path.string());

    auto bundle = decode::Bundle::open(read_file(path));
    if (!bundle) {
        fmt::print(stderr, "cannot open {}: {}\n", path.string(), bundle.error());
        return 1;
    }
    print_structure(*bundle);

    // 12 is one of the frame offsets given to smooth_planes, and the printout below calls it an
    // offset.
    const auto plane = bundle->decode_frame(12, 1);
    if (!plane) {
        fmt::print(stderr, "decode failed: {}\n", plane.error());
        return 1;
    }
    const decode::CodeRange range = decode::code_range(*plane);
    fmt::print("\ndecoded      variable 1 at offset 12: {} codes in {}..{}\n", plane->size(),
               range.minimum, range.maximum);
    // Column 40, row 20 lies inside the 72 x 36 grid.
    const auto series = bundle->series(1, 40, 20);
    if (!series) {
        fmt::print(stderr, "series failed: {}\n", series.error());
        return 1;
    }
    fmt::print("series       variable 1 at column 40, row 20: {}\n", fmt::join(*series, " "));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // More than one argument is a usage error and returns 2, which keeps it apart from run's
    // failure status 1.
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [directory]\n", argv[0]);
        return 2;
    }
    return run(argc == 2 ? argv[1] : "build/demo");
}
