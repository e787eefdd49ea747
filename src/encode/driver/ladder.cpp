/*
 * Builds reduced-resolution rungs from full-resolution planes. Each factor of 2, 4 or 8 gives a
 * rung with a name suffix, a halved grid per family and every plane reduced by that factor. Most
 * planes go through decimate. The "ir039" plane instead keeps the highest non-nodata code around
 * each output sample, so a lone high code survives the reduction. reduce_planes finds each plane's
 * dimensions through its family's grid and caches the lookup per id.
 */
#include "encode/driver/ladder.hpp"

#include <algorithm>
#include <bit>
#include <variant>

#include "encode/catalog/codebooks.hpp"
#include "encode/driver/bundles.hpp"
#include "format/result.hpp"

namespace kiv {

// Only these three factors have a name, and any other factor makes build_ladder fail.
std::optional<std::string_view> tier_name(std::uint64_t factor) {
    switch (factor) {
        case 2:
            return "half";
        case 4:
            return "quarter";
        case 8:
            return "eighth";
        default:
            return std::nullopt;
    }
}

GridInfo halved_grid(const GridInfo& grid, std::uint64_t factor) {
    // Only these six fields are carried over, and any other GridInfo field keeps its default.
    GridInfo reduced;
    reduced.width = grid.width;
    reduced.height = grid.height;
    reduced.first_longitude = grid.first_longitude;
    reduced.first_latitude = grid.first_latitude;
    reduced.longitude_step = grid.longitude_step;
    reduced.latitude_step = grid.latitude_step;
    // The loop halves once per factor of two, so factor 8 runs three times. Sizes round up: a
    // width of 1001 becomes 501, then 251, then 126, while the steps grow eightfold and the origin
    // stays put.
    for (std::uint64_t f = factor; f > 1; f /= 2) {
        reduced.width = (reduced.width + 1) / 2;
        reduced.height = (reduced.height + 1) / 2;
        reduced.longitude_step *= 2;
        reduced.latitude_step *= 2;
    }
    return reduced;
}

std::vector<std::uint8_t> keep_peaks(const PlaneView& plane, std::uint32_t factor,
                                     std::uint8_t nodata) {
    const std::int64_t width = plane.width();
    const std::int64_t height = plane.height();
    const std::int64_t f = factor;
    // The window for output column c spans input columns c*f-h to c*f+h, clamped to the plane.
    // With f=4 and c=2 that is columns 6 to 10, centred on input sample 8.
    const std::int64_t h = f / 2;
    const std::int64_t out_width = reduced_extent(plane.width(), factor);
    const std::int64_t out_height = reduced_extent(plane.height(), factor);
    // Every output starts as nodata, and a window holding only nodata stays nodata.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width * out_height), nodata);
    const auto codes = plane.codes();
    for (std::int64_t r = 0; r < out_height; ++r) {
        const std::int64_t row0 = std::max<std::int64_t>(0, r * f - h);
        const std::int64_t row1 = std::min(height - 1, r * f + h);
        for (std::int64_t c = 0; c < out_width; ++c) {
            const std::int64_t column0 = std::max<std::int64_t>(0, c * f - h);
            const std::int64_t column1 = std::min(width - 1, c * f + h);
            bool found = false;
            std::uint8_t peak = 0;
            for (std::int64_t y = row0; y <= row1; ++y) {
                for (std::int64_t x = column0; x <= column1; ++x) {
                    // Codes are stored row-major with the full input width.
                    const std::uint8_t code = codes[static_cast<std::size_t>(y * width + x)];
                    if (code == nodata) continue;
                    if (!found || code > peak) peak = code;
                    found = true;
                }
            }
            if (found) out[static_cast<std::size_t>(r * out_width + c)] = peak;
        }
    }
    return out;
}

EncodeResult<const GridInfo*> family_grid_of(const FamilyGrids& grids,
                                             std::optional<std::string_view> family) {
    for (const auto& [name, grid] : grids) {
        // Uses the same matching rule as RunGrids::of, but reports an error instead of falling
        // back to the first grid.
        const bool same = name ? family && *name == *family : !family;
        if (same) return &grid;
    }
    return conversion_error("internal fault: no grid for {}",
                            family ? fmt::format("the {} family", *family) : "the primary file");
}

EncodeResult<std::uint8_t> peak_nodata(const Codebook& book, std::string_view id) {
    const auto* linear = std::get_if<LinearCodebook>(&book.kind());
    // The peak reduction needs a linear codebook whose nodata code fits in a byte, so a
    // nodata_code of 256 is rejected.
    if (linear == nullptr || linear->nodata_code > 255)
        return conversion_error("{} keeps its peaks only on a linear codebook", id);
    return static_cast<std::uint8_t>(linear->nodata_code);
}

namespace {

EncodeResult<PlaneTable> reduce_planes(const PlaneTable& planes, const FamilyGrids& grids,
                                       std::uint32_t factor, const CodebookSet& codebooks,
                                       const SourceSpec& spec) {
    // Every offset holds the same few ids: each one's grid is looked up once.
    std::vector<std::pair<std::string_view, const GridInfo*>> grid_of;
    // The cache holds pointers into grids and views of the plane ids, so both must outlive
    // reduce_planes.
    auto plane_grid = [&](std::string_view id) -> EncodeResult<const GridInfo*> {
        const auto known = std::ranges::find(grid_of, id, &decltype(grid_of)::value_type::first);
        if (known != grid_of.end()) return known->second;
        KIV_ASSIGN_OR_RETURN(const auto family, plane_grid_family(spec, id));
        KIV_ASSIGN_OR_RETURN(const GridInfo* grid, family_grid_of(grids, family));
        grid_of.emplace_back(id, grid);
        return grid;
    };
    PlaneTable reduced;
    for (const auto& [offset, codes_list] : planes) {
        // Every offset gets an entry, even when its list is empty.
        PlaneCodes& out = reduced[offset];
        out.reserve(codes_list.size());
        for (const auto& [id, codes] : codes_list) {
            KIV_ASSIGN_OR_RETURN(const GridInfo* grid, plane_grid(id));
            auto plane = PlaneView::of(codes, static_cast<std::uint32_t>(grid->width),
                                       static_cast<std::uint32_t>(grid->height));
            if (!plane)
                return conversion_error("{} plane at offset {}: {}", id, offset, plane.error());
            // Only "ir039" uses peak keeping, and its codebook is looked up for each of its
            // planes.
            if (id == "ir039") {
                KIV_ASSIGN_OR_RETURN(const Codebook book, codebooks.of(id));
                KIV_ASSIGN_OR_RETURN(const std::uint8_t nodata, peak_nodata(book, id));
                out.emplace_back(id, keep_peaks(*plane, factor, nodata));
            } else {
                out.emplace_back(id, decimate(*plane, factor));
            }
        }
    }
    return reduced;
}

}  // namespace

EncodeResult<std::vector<Rung>> build_ladder(std::span<const std::uint64_t> factors,
                                             const FamilyGrids& grids, const PlaneTable& planes,
                                             const CodebookSet& codebooks, const SourceSpec& spec) {
    std::vector<Rung> rungs;
    rungs.reserve(factors.size());
    // Rungs follow the order of factors, and the first factor without a name fails the whole
    // ladder.
    for (const std::uint64_t factor : factors) {
        const auto tier = tier_name(factor);
        if (!tier) return conversion_error("no tier name for a resolution factor of {}", factor);
        Rung rung;
        // The suffix is the tier name with a leading dot, such as ".half".
        rung.suffix = fmt::format(".{}", *tier);
        rung.factor = factor;
        // The rung's grids keep the family order of grids.
        for (const auto& [name, grid] : grids)
            rung.grids.emplace_back(name, halved_grid(grid, factor));
        KIV_ASSIGN_OR_RETURN(
            rung.planes,
            reduce_planes(planes, grids, static_cast<std::uint32_t>(factor), codebooks, spec));
        rungs.push_back(std::move(rung));
    }
    return rungs;
}

}  // namespace kiv
