// Writer round trips: a random small bundle (grid, tile, temporal groups,
// variables of both predictors, codes) is written as a container, opened and
// decoded again; every plane must come back unchanged.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "decode/bundle.hpp"
#include "encode/output/binformat.hpp"
#include "support/bundle_fixture.hpp"
#include "support/description.hpp"

namespace {

using kiv::format::GroupEntry;

// Both predictors: RAW for prate and the reflectivity level, PREVIOUS for the others.
constexpr const char* kIds[] = {"tmp2m", "prate", "refl1000", "ugrd850"};

kiv::CompressionPool& pool() {
    static auto instance = kiv::compression_pool(2);
    return *instance;
}

// The file every run rewrites, in a directory that lives as long as the process.
const std::filesystem::path& output() {
    static const kiv::testing::ScratchDirectory dir("writer-fuzz");
    static const auto path = dir / "bundle.kiv";
    return path;
}

std::vector<GroupEntry> random_groups(FuzzedDataProvider& input, std::size_t frames) {
    std::vector<GroupEntry> groups;
    for (std::size_t first = 0; first < frames;) {
        const auto count = input.ConsumeIntegralInRange<std::size_t>(1, frames - first);
        groups.push_back({static_cast<std::uint16_t>(first), static_cast<std::uint8_t>(count)});
        first += count;
    }
    return groups;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto width = input.ConsumeIntegralInRange<std::uint32_t>(1, 40);
    const auto height = input.ConsumeIntegralInRange<std::uint32_t>(1, 40);
    const auto tile_width = input.ConsumeIntegralInRange<std::uint32_t>(1, width);
    const auto tile_height = input.ConsumeIntegralInRange<std::uint32_t>(1, height);
    const auto frames = input.ConsumeIntegralInRange<std::size_t>(1, 12);
    const auto step = input.ConsumeIntegralInRange<std::uint16_t>(1, 6);
    const auto groups = random_groups(input, frames);
    std::vector<std::string> ids;
    for (const char* id : kIds)
        if (input.ConsumeBool()) ids.emplace_back(id);
    if (ids.empty()) ids.emplace_back(kIds[0]);

    const auto offsets = kiv::testing::uniform_axis(frames, step);
    // Codes: a smooth field with the fuzzer's bytes laid over it, so both
    // compressible and arbitrary planes occur.
    std::map<std::pair<std::string, std::uint16_t>, std::vector<std::uint8_t>> planes;
    for (std::size_t v = 0; v < ids.size(); ++v)
        for (std::size_t f = 0; f < frames; ++f) {
            auto plane = kiv::testing::smooth_plane(width, height, f, v);
            const auto noise = input.ConsumeBytes<std::uint8_t>(plane.size());
            for (std::size_t i = 0; i < noise.size(); ++i) plane[i] ^= noise[i];
            planes[{ids[v], offsets[f]}] = std::move(plane);
        }

    const auto description = kiv::testing::described({width, height, offsets, ids});
    kiv::PlaneLookup source =
        [&](std::uint16_t offset,
            std::string_view id) -> kiv::EncodeResult<std::span<const std::uint8_t>> {
        return std::span<const std::uint8_t>(planes.at({std::string(id), offset}));
    };
    auto written = kiv::write_container(
        {"fuzz", output(), description, groups, tile_width, tile_height, source, 1, pool(), false});
    if (!written) {
        std::fprintf(stderr, "write failed: %s\n", written.error().message().c_str());
        std::abort();
    }

    const auto file = kiv::testing::read_bytes(output());
    auto bundle = kiv::decode::Bundle::open(file);
    if (!bundle) std::abort();
    for (std::size_t v = 0; v < ids.size(); ++v)
        for (const auto offset : offsets) {
            auto plane = bundle->decode_frame(offset, static_cast<std::uint8_t>(v + 1));
            if (!plane || !std::ranges::equal(*plane, planes.at({ids[v], offset}))) std::abort();
        }
    // One cell over the whole axis agrees with the planes too.
    const auto column = input.ConsumeIntegralInRange<std::uint32_t>(0, width - 1);
    const auto row = input.ConsumeIntegralInRange<std::uint32_t>(0, height - 1);
    auto series = bundle->series(1, column, row);
    if (!series || series->size() != frames) std::abort();
    for (std::size_t f = 0; f < frames; ++f)
        if ((*series)[f] != planes.at({ids[0], offsets[f]})[std::size_t{row} * width + column])
            std::abort();
    return 0;
}
