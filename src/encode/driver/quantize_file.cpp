#include "encode/driver/quantize_file.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "encode/catalog/sources.hpp"
#include "encode/catalog/variables.hpp"
#include "encode/input/gdalio.hpp"
#include "encode/input/grib2_bounds.hpp"
#include "encode/input/raster_file.hpp"
#include "encode/input/unit_rules.hpp"
#include "encode/model/reproject.hpp"
#include "encode/output/atomic_file.hpp"
#include "format/result.hpp"
#include "format/text.hpp"
#include "format/utc.hpp"

namespace kiv {

namespace {

using format::trim;

EncodeResult<const GridInfo*> grid_of(GridList grids, std::string_view id) {
    for (const auto& [name, grid] : grids) {
        if (name == id) return &grid;
    }
    return conversion_error("no grid for {}", id);
}

// Trimmed, lower-cased, without spaces, "*", brackets or parentheses.
std::string filtered_unit(std::string_view unit) {
    std::string out = format::lower(trim(unit));
    std::erase_if(out, [](char c) { return std::string_view(" *()[]").contains(c); });
    return out;
}

void scale_by(std::span<double> values, double factor) {
    for (double& v : values) v *= factor;
}

EncodeResult<void> to_celsius(std::span<double> values, std::string_view normalised) {
    if (normalised == "F") {
        for (double& v : values) v = (v - 32.0) * 5.0 / 9.0;
    } else if (normalised == "K") {
        for (double& v : values) v -= 273.15;
    }
    return {};
}

Quantity quantity_of(std::string_view id) {
    const VariableSpec* row = find_variable(id);
    return row != nullptr ? row->quantity : Quantity::other;
}

// Output column k takes input column (k + width - roll) mod width.
void roll_rows(std::vector<double>& values, std::uint64_t width, std::uint64_t roll) {
    if (width == 0 || roll % width == 0) return;
    const auto shift = static_cast<std::ptrdiff_t>(roll % width);
    for (std::size_t row = 0; row + width <= values.size(); row += width) {
        const auto begin = values.begin() + static_cast<std::ptrdiff_t>(row);
        std::rotate(begin, begin + static_cast<std::ptrdiff_t>(width) - shift,
                    begin + static_cast<std::ptrdiff_t>(width));
    }
}

EncodeResult<std::vector<double>> thin_by_block_maximum(std::span<const double> values,
                                                        const Thinning& thinning) {
    const std::uint64_t width = thinning.source_width;
    const std::uint64_t height = thinning.source_height;
    if (values.size() != width * height) {
        return conversion_error("plane has {} cells, expected {}x{}", values.size(), width, height);
    }
    const std::uint64_t f = thinning.factor;
    if (f == 0) return conversion_error("thinning factor must be at least 1");
    const std::uint64_t out_width = width / f;
    const std::uint64_t out_height = height / f;
    std::vector<double> out(out_width * out_height, -INFINITY);
    for (std::uint64_t r = 0; r < out_height * f; ++r) {
        const double* row = values.data() + r * width;
        double* target = out.data() + (r / f) * out_width;
        for (std::uint64_t c = 0; c < out_width * f; ++c) {
            double& cell = target[c / f];
            // NaN wins over every value, and stays once set.
            if (std::isnan(row[c]) || std::isnan(cell)) {
                cell = NAN;
            } else if (row[c] > cell) {
                cell = row[c];
            }
        }
    }
    return out;
}

bool all_finite(std::span<const double> values) {
    // No early exit: a complete plane is the rule, and the full pass vectorises.
    const double* plane = values.data();
    std::size_t non_finite = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        non_finite +=
            static_cast<std::size_t>(!(std::abs(plane[i]) <= std::numeric_limits<double>::max()));
    }
    return non_finite == 0;
}

// The codes of a plane quantized as soon as it was finished, because nothing later in
// the frame reads it: its values need not wait in memory for the rest of the frame.
struct EarlyCodes {
    std::vector<std::uint8_t> codes;
    PlaneStats stats;
};

EncodeResult<EarlyCodes> quantize_plane(const CodebookSet& codebooks, const std::string& id,
                                        std::span<const double> values) {
    KIV_ASSIGN_OR_RETURN(const Codebook book, codebooks.of(id));
    EarlyCodes done{std::vector<std::uint8_t>(values.size(), 0), {}};
    KIV_TRY(book.quantize(values, done.codes));
    done.stats = plane_stats(id, values, done.codes, book);
    return done;
}

// A finished plane of one entry. A plane quantized early keeps no values; its
// outcome, an error included, waits for the plane's turn, so that the frame reports
// the same first error as when every plane is quantized at the end.
struct ReadPlane {
    std::string id;
    std::vector<double> values;
    std::optional<EncodeResult<EarlyCodes>> early;
};

// What happens to a plane once it is finished.
struct EarlyRule {
    const CodebookSet& codebooks;
    std::span<const std::string> read_later;  // kept whole for precipitation and derivations
    std::span<const std::string> dropped;     // never quantized

    bool keeps(std::string_view id) const {
        return std::ranges::find(read_later, id) != read_later.end();
    }
    bool drops(std::string_view id) const {
        return std::ranges::find(dropped, id) != dropped.end();
    }
};

// Band values read one way or the other; the PNG path never outlives its dataset.
struct RawBand {
    std::string_view id;
    const FrameEntry* entry = nullptr;
    std::vector<double> values;
};

// The bands of the group that a GRIB2 file's own headers refuse before any decoder
// allocates for them (grib2_bounds.hpp), against the raster of the first file, each
// with its reason; nothing for other files. The PNG images of the bands the native
// decoder will not read are decoded there, so that a damaged one fails all the same.
std::vector<std::pair<std::uint64_t, std::string>> refused_bands(
    const std::string& path, std::span<const FrameEntry* const> group, const RasterFile& raster) {
    auto source = grib2::FileSource::open(path);
    if (!source) return {};
    std::vector<std::uint64_t> bands, not_native;
    for (const FrameEntry* entry : group) {
        const auto band = static_cast<std::uint64_t>(std::max<std::int64_t>(entry->second.band, 0));
        bands.push_back(band);
        if (!raster.natively_decodable(band)) not_native.push_back(band);
    }
    return grib2::bands_out_of_bounds(
        **source, bands, {.width = raster.width(), .height = raster.height()}, not_native);
}

// A band that cannot be decoded ends the build: never a plane in its place.
EncodeError undecodable(const FrameEntry& entry, std::string_view reason) {
    return EncodeError(fmt::format("cannot decode band {} ({}) of {}: {}", entry.second.band,
                                   entry.first, kiv::quoted(entry.second.path), reason));
}

// Reads every entry of one file's group; planes are finished at once, or after
// NETCDF_LOCK is released when the group holds it. A NetCDF series found in
// `series` is read from its open dataset.
EncodeResult<void> read_group(std::span<const FrameEntry* const> group, GridList grids,
                              const PlaneSources& sources, std::span<const std::string> full_ids,
                              const EarlyRule& early, SeriesDatasets* series,
                              std::vector<ReadPlane>& planes, PlaneList& full_planes,
                              std::vector<double>& spare) {
    const FrameEntry& first = *group.front();
    const std::string& path = first.second.path;
    KIV_ASSIGN_OR_RETURN(const GridInfo* grid, grid_of(grids, first.first));
    const auto [width, height] = raster_size(*grid);
    std::vector<const PlaneSource*> entry_sources;
    for (const FrameEntry* entry : group) {
        KIV_ASSIGN_OR_RETURN(auto source, plane_source_of(sources, entry->first));
        entry_sources.push_back(source);
    }

    auto finish = [&](const FrameEntry& entry, std::vector<double> values) -> EncodeResult<void> {
        const bool keep_full = std::ranges::find(full_ids, entry.first) != full_ids.end();
        KIV_ASSIGN_OR_RETURN(auto finished,
                             finish_plane(entry, std::move(values), grids, sources, keep_full));
        if (finished.full) full_planes.emplace_back(entry.first, std::move(*finished.full));
        ReadPlane plane{entry.first, {}, std::nullopt};
        if (early.keeps(entry.first)) {
            plane.values = std::move(finished.plane);
        } else {
            if (!early.drops(entry.first))
                plane.early = quantize_plane(early.codebooks, entry.first, finished.plane);
            // Its values are done with: the next band is read into them.
            if (finished.plane.capacity() > spare.capacity()) spare = std::move(finished.plane);
        }
        planes.push_back(std::move(plane));
        return {};
    };

    const bool netcdf = is_netcdf_name(path);
    std::vector<RawBand> set_aside;
    {
        std::unique_lock<std::mutex> lock(NETCDF_LOCK, std::defer_lock);
        if (netcdf) lock.lock();
        std::optional<RasterFile> raster;
        if (netcdf && series != nullptr) {
            KIV_ASSIGN_OR_RETURN(const Dataset* dataset, series->open(path));
            raster = RasterFile::borrow(*dataset);
        } else {
            KIV_ASSIGN_OR_RETURN(raster, RasterFile::open(path));
        }
        if (raster->width() != width || raster->height() != height) {
            return conversion_error("extracted plane size mismatch for {}", path);
        }
        const auto refused = refused_bands(path, group, *raster);
        for (std::size_t i = 0; i < group.size(); ++i) {
            const FrameEntry& entry = *group[i];
            const auto band = static_cast<std::size_t>(entry.second.band);
            const auto refusal = std::ranges::find(refused, std::uint64_t{band},
                                                   [](const auto& r) { return r.first; });
            if (refusal != refused.end())
                return std::unexpected(undecodable(entry, refusal->second));
            const bool scaled = entry_sources[i]->apply_scale;
            std::optional<BandInfo> info;
            if (scaled || raster->index()) {
                KIV_ASSIGN_OR_RETURN(info, raster->band_info(band));
            }
            std::vector<double> values = std::exchange(spare, {});
            // A band the file does not have is not a decoding failure: its own error says so.
            if (auto read = raster->read(band, info ? &*info : nullptr, values); !read) {
                if (band == 0 || band > raster->band_count()) return read;
                return std::unexpected(undecodable(entry, read.error().message()));
            }
            if (scaled && !(info->scale == 1.0 && info->offset == 0.0)) {
                const double scale = info->scale;
                const double offset = info->offset;
                for (double& v : values) v = offset + v * scale;
            }
            if (netcdf) {
                set_aside.push_back({entry.first, &entry, std::move(values)});
            } else {
                KIV_TRY(finish(entry, std::move(values)));
            }
        }
    }
    for (RawBand& raw : set_aside) KIV_TRY(finish(*raw.entry, std::move(raw.values)));
    return {};
}

// Every entry grouped by file, in order of first appearance.
std::vector<std::vector<const FrameEntry*>> group_by_file(const Frame& frame) {
    std::vector<std::vector<const FrameEntry*>> groups;
    std::vector<std::filesystem::path> paths;
    for (const FrameEntry& entry : frame) {
        const std::filesystem::path path(entry.second.path);
        const auto found = std::ranges::find(paths, path);
        if (found == paths.end()) {
            paths.push_back(path);
            groups.push_back({&entry});
        } else {
            groups[static_cast<std::size_t>(found - paths.begin())].push_back(&entry);
        }
    }
    return groups;
}

// The ids whose planes keep an uncropped copy: inputs of the turbulence index.
std::vector<std::string> full_size_ids(std::span<const std::string> derived_scalars) {
    std::vector<std::string> ids;
    for (const std::string& scalar : derived_scalars) {
        if (!cat_level(scalar)) continue;
        for (std::string& input :
             derived_scalar_inputs(scalar).value_or(std::vector<std::string>{})) {
            if (std::ranges::find(ids, input) == ids.end()) ids.push_back(std::move(input));
        }
    }
    return ids;
}

// The ids whose planes the frame reads after every plane is finished: the raw
// precipitation forms and the inputs of the derivations asked for.
std::vector<std::string> ids_read_later(std::span<const std::string> vector_bundles,
                                        std::span<const std::string> derived_scalars) {
    std::vector<std::string> ids(precipitation_sources().begin(), precipitation_sources().end());
    for (const std::string& bundle : vector_bundles) {
        std::ranges::move(vector_input_ids(bundle), std::back_inserter(ids));
    }
    for (const std::string& scalar : derived_scalars) {
        std::ranges::move(derived_scalar_inputs(scalar).value_or(std::vector<std::string>{}),
                          std::back_inserter(ids));
    }
    return ids;
}

EncodeResult<QuantizedFrame> quantize_frame(const Frame& frame, const FrameQuantization& build,
                                            const std::optional<Predecessor>& predecessor,
                                            SlotPublisher& publisher) {
    if (frame.empty()) return conversion_error("a frame needs at least one variable");
    const std::int64_t lead = frame.front().second.lead;
    const GridList grids = build.grids;
    const std::vector<std::string> full_ids = full_size_ids(build.derived_scalars);
    const std::vector<std::string> read_later =
        ids_read_later(build.vector_bundles, build.derived_scalars);
    const EarlyRule rule{build.codebooks, read_later, build.dropped};

    std::vector<ReadPlane> read;
    PlaneList full_planes;
    std::vector<double> spare;
    for (const auto& group : group_by_file(frame)) {
        KIV_TRY(read_group(group, grids, build.sources, full_ids, rule, build.series, read,
                           full_planes, spare));
    }
    // Groups finish out of entry order; put the planes back in it. A plane quantized
    // early stays in the list without values, holding its place.
    PlaneList planes;
    planes.reserve(frame.size());
    std::vector<std::optional<EncodeResult<EarlyCodes>>> early;
    early.reserve(frame.size());
    for (const auto& [id, record] : frame) {
        const auto found = std::ranges::find_if(read, [&](const auto& p) { return p.id == id; });
        if (found == read.end()) return conversion_error("no plane was read for {}", id);
        planes.emplace_back(id, std::move(found->values));
        early.push_back(std::move(found->early));
        read.erase(found);
    }

    // Precipitation replaces its raw plane in place and derivations append, so the
    // entries' planes keep their positions.
    KIV_TRY(hand_over_precipitation(planes, lead, predecessor, publisher, build.bucket_hours));
    KIV_TRY(derive_vector_bundles(planes, build.vector_bundles));
    KIV_TRY(derive_scalars(planes, full_planes, build.derived_scalars, grids, build.calibration));

    QuantizedFrame result;
    result.lead = lead;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        auto& [id, values] = planes[i];
        if (rule.drops(id)) continue;
        if (i < early.size() && early[i]) {
            KIV_ASSIGN_OR_RETURN(EarlyCodes done, std::move(*early[i]));
            result.stats.push_back(std::move(done.stats));
            result.codes.emplace_back(id, std::move(done.codes));
            continue;
        }
        KIV_ASSIGN_OR_RETURN(EarlyCodes done, quantize_plane(build.codebooks, id, values));
        result.stats.push_back(std::move(done.stats));
        result.codes.emplace_back(id, std::move(done.codes));
    }
    return result;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> raster_size(const GridInfo& grid) {
    if (grid.resampler) return {grid.resampler->source.width, grid.resampler->source.height};
    if (grid.thinning) return {grid.thinning->source_width, grid.thinning->source_height};
    if (grid.crop) return {grid.crop->source_width, grid.crop->source_height};
    return {grid.width, grid.height};
}

PlaneStats plane_stats(std::string id, std::span<const double> values,
                       std::span<const std::uint8_t> codes, const Codebook& codebook) {
    PlaneStats stats{.id = std::move(id)};
    const std::size_t n = std::min(values.size(), codes.size());
    if (const auto* linear = std::get_if<LinearCodebook>(&codebook.kind())) {
        const double offset = linear->offset;
        const double maximum = linear->maximum;
        const double scale = linear->scale;
        std::uint64_t clamped = 0;
        // The error of one cell, 0 outside the codebook's span (counted instead).
        auto error = [&](std::size_t i) {
            const double v = values[i];
            const bool inside = v >= offset && v <= maximum;
            clamped += inside ? 0 : 1;
            return inside ? std::abs(offset + scale * codes[i] - v) : 0.0;
        };
        // Four running maxima, so that consecutive cells do not wait on each other.
        double m0 = 0, m1 = 0, m2 = 0, m3 = 0;
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            m0 = std::max(m0, error(i));
            m1 = std::max(m1, error(i + 1));
            m2 = std::max(m2, error(i + 2));
            m3 = std::max(m3, error(i + 3));
        }
        for (; i < n; ++i) m0 = std::max(m0, error(i));
        stats.max_abs_error = std::max(std::max(m0, m1), std::max(m2, m3));
        stats.clamped = clamped;
    } else {
        const auto& log1p = std::get<Log1pCodebook>(codebook.kind());
        for (std::size_t i = 0; i < n; ++i) {
            if (codes[i] == log1p.overflow_code) ++stats.overflow;
        }
    }
    return stats;
}

EncodeResult<FinishedPlane> finish_plane(const FrameEntry& entry, std::vector<double> values,
                                         GridList grids, const PlaneSources& sources,
                                         bool keep_full) {
    const auto& [id, record] = entry;
    KIV_ASSIGN_OR_RETURN(const GridInfo* grid, grid_of(grids, id));
    if (grid->roll != 0) roll_rows(values, raster_size(*grid).first, grid->roll);

    KIV_ASSIGN_OR_RETURN(const PlaneSource* source, plane_source_of(sources, id));
    clean_plane(values, *source);
    const VariableSpec* spec = find_variable(id);
    if (spec == nullptr) return conversion_error("unsupported variable: {}", id);
    replace_missing(values, spec->missing_values, spec->range.low);

    if (grid->resampler) {
        KIV_ASSIGN_OR_RETURN(values, grid->resampler->apply(values));
    }
    if (grid->thinning) {
        KIV_ASSIGN_OR_RETURN(values, thin_by_block_maximum(values, *grid->thinning));
    }
    FinishedPlane finished;
    if (grid->crop) {
        std::vector<double> cropped = grid->crop->take(values);
        if (cropped.empty()) {
            return conversion_error("plane has {} cells, expected {}x{}", values.size(),
                                    grid->crop->source_width, grid->crop->source_height);
        }
        if (keep_full) finished.full = std::move(values);
        finished.plane = std::move(cropped);
    } else {
        finished.plane = std::move(values);
    }
    if (!all_finite(finished.plane)) {
        return conversion_error("Kiv v1 requires complete planes, found non-finite values in {}",
                                record.path);
    }
    KIV_TRY(convert_units(id, record.unit, finished.plane));
    if (finished.full) KIV_TRY(convert_units(id, record.unit, *finished.full));
    return finished;
}

EncodeResult<void> convert_units(std::string_view id, std::string_view unit,
                                 std::span<double> values) {
    // Pressure-level temperatures follow their family's rule below.
    const Quantity quantity = isobaric_variable(id) ? Quantity::other : quantity_of(id);
    if (id == "tp") {
        if (!precipitation_accumulation_is_mm(unit)) scale_by(values, 1000.0);
    } else if (id == "vis") {
        for (double& v : values) v /= 1000.0;
    } else if (id == "icec") {
        scale_by(values, 100.0);
    } else if (id == "tcdc" || id == "lcdc" || id == "mcdc" || id == "hcdc") {
        if (stripped_unit(unit) != "%") scale_by(values, 100.0);
    } else if (id == "orog") {
        const std::string form = filtered_unit(unit);
        if (form != "m" && form != "gpm") {
            for (double& v : values) v /= 9.80665;
        }
    } else if (id == "prate") {
        const std::string form = compact_unit(unit);
        if (form != "mm/h" && form != "mm/hr") scale_by(values, format::kSecondsPerHour);
    } else if (id == "prmsl") {
        for (double& v : values) v /= 100.0;
    } else if (id == "dirpw" || id == "wvdir" || id == "swdir") {
        for (double& v : values) {
            v = std::fmod(v, 360.0);
            if (v < 0) v += 360.0;
        }
    } else if (quantity == Quantity::temperature) {
        KIV_ASSIGN_OR_RETURN(const std::string normalised, normalize_unit(unit));
        KIV_TRY(to_celsius(values, normalised));
    } else if (quantity == Quantity::soil_temperature) {
        KIV_ASSIGN_OR_RETURN(std::string normalised, normalize_unit(unit));
        // Some producers label soil temperatures Celsius while storing Kelvin.
        if (normalised == "C" && std::ranges::any_of(values, [](double v) { return v > 150.0; })) {
            normalised = "K";
        }
        KIV_TRY(to_celsius(values, normalised));
    } else if (const auto level = isobaric_variable(id)) {
        if (level->prefix == "tmp") {
            KIV_ASSIGN_OR_RETURN(const std::string normalised, normalize_unit(unit));
            KIV_TRY(to_celsius(values, normalised));
        } else if (level->prefix == "spfh") {
            scale_by(values, 1000.0);
        }
    }
    return {};
}

EncodeResult<QuantizedFrame> quantize_file(const Frame& frame, const FrameQuantization& build,
                                           const std::optional<Predecessor>& predecessor,
                                           std::shared_ptr<PlaneSlot> slot) {
    const std::int64_t hour =
        frame.empty() ? 0 : frame.front().second.lead / format::kSecondsPerHour;
    return run_with_slot(std::move(slot), hour, [&](SlotPublisher& publisher) {
        return quantize_frame(frame, build, predecessor, publisher);
    });
}

}  // namespace kiv
