/*
 * Turns NetCDF series into the frames that GRIB2 inspection produces. series_files picks one file
 * per wanted id. read_variable then opens each file under NETCDF_LOCK, checks its unit and
 * producer stamp, and converts every band's time coordinate into a SourceFrame whose lead is whole
 * seconds after a reference time. inspect_observation picks an anchor variable and requires every
 * other variable to share its time steps. It then advances one cursor per variable to build one
 * frame per anchor step. The first failure met is returned and nothing more is read.
 */
#include "encode/input/observation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include "encode/catalog/sources.hpp"
#include "encode/catalog/variables.hpp"
#include "format/integer_division.hpp"
#include "format/quoted.hpp"
#include "format/result.hpp"
#include "format/text.hpp"
#include "format/utc.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

using format::floor_div;
using format::kSecondsPerDay;
using format::kSecondsPerHour;
using format::kSecondsPerMinute;
using format::lower;
using format::parse_iso;
using format::quoted;
using format::trim;
using format::utc_instant;
using format::utc_text;

using std::chrono::nanoseconds;

// UtcTime counts are handled as nanoseconds. This constant turns them into whole seconds in
// quantized and in the lead check of read_variable.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Only text that from_chars consumes to its end is a number, so "12abc" gives nothing. Callers
// trim first because leading whitespace is not accepted. from_chars also reads "nan" and "inf":
// declares_nan_fill relies on this, and band_time rejects them with isfinite.
std::optional<double> parse_double(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The text after the last dot of the file name; none for a name without a dot
// or whose only dot is its first character.
std::optional<std::string> extension_of(const fs::path& path) {
    // Examples: "run.t2m.nc" gives "nc", ".nc" gives nothing, and "..nc" gives "nc" because its
    // last dot is not its first.
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || (dot == 0 && name.find('.') == dot)) return std::nullopt;
    return name.substr(dot + 1);
}

// The text of a NetCDF date as parse_iso reads it: "Z" as "+00:00" and the
// first space, between date and time, as "T".
std::string iso_form(std::string_view text) {
    // Every "Z" is replaced, but only the first space becomes "T". The space is looked up after
    // the replacement, which adds no spaces.
    std::string out;
    for (char c : text) {
        if (c == 'Z') {
            out += "+00:00";
        } else {
            out += c;
        }
    }
    if (const auto space = out.find(' '); space != std::string::npos) out[space] = 'T';
    return out;
}

// Case-insensitive after trimming: "Hours" gives 3600. Singular words such as "hour" are not
// recognised and make time_declaration fail.
std::optional<std::int64_t> time_unit_seconds(std::string_view word) {
    const std::string unit = lower(trim(word));
    if (unit == "days") return kSecondsPerDay;
    if (unit == "hours") return kSecondsPerHour;
    if (unit == "minutes") return kSecondsPerMinute;
    if (unit == "seconds") return 1;
    return std::nullopt;
}

// How one variable of the series reads: its connection string, records, rules.
struct SeriesVariable {
    // The wanted id, which may differ from the NetCDF variable named in the connection string.
    std::string id{};
    std::string connection{};
    // One record per band, in band order, with strictly increasing lead.
    std::vector<SourceFrame> records{};
    PlaneSource plane_source{};
    // Set only when the variable's spec names a producer.
    std::optional<ProducerStamp> stamp{};
};

bool listed(std::span<const std::string_view> list, std::string_view id) {
    return std::ranges::find(list, id) != list.end();
}

// The series file of every wanted id.
EncodeResult<std::vector<fs::path>> series_files(const fs::path& path,
                                                 std::span<const std::string> wanted) {
    std::error_code error;
    const auto status = fs::status(path, error);
    // One file serves every wanted id, so the result repeats path once per id.
    if (fs::is_regular_file(status)) return std::vector<fs::path>(wanted.size(), path);
    // fs::status with an error code reports a missing path as not_found instead of throwing.
    if (status.type() == fs::file_type::not_found) {
        return conversion_error("observation input does not exist: {}", quoted(path));
    }
    if (!fs::is_directory(status))
        return conversion_error("{} is not a regular file", quoted(path));

    std::vector<fs::path> netcdf;
    fs::directory_iterator entries(path, error);
    // Iteration stops at the first listing error, which is reported after the loop.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code entry_error;
        if (entries->is_regular_file(entry_error) && is_netcdf(entries->path())) {
            netcdf.push_back(entries->path());
        }
    }
    if (error) return conversion_error("cannot list {}: {}", quoted(path), error.message());
    // Sorting makes the candidate lists and the single-file fallback independent of the order in
    // which the directory is listed.
    std::ranges::sort(netcdf);

    std::vector<std::vector<fs::path>> candidates(wanted.size());
    bool any = false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        for (const auto& file : netcdf) {
            const std::string name = file.filename().string();
            // For id "t2m" and file "run.t2m.nc" the suffix is ".t2m.nc" and matches; "run.nc"
            // does not match.
            const std::string suffix = "." + wanted[i] + "." + extension_of(file).value_or("");
            if (name.ends_with(suffix)) candidates[i].push_back(file);
        }
        any = any || !candidates[i].empty();
    }
    // If no file names any wanted id, the directory must hold exactly one NetCDF file, shared by
    // all ids. Once any id matches, every id must match exactly one file.
    if (!any) {
        if (netcdf.size() != 1) {
            return conversion_error("a run directory holds exactly one NetCDF series, {} holds {}",
                                    quoted(path), netcdf.size());
        }
        return std::vector<fs::path>(wanted.size(), netcdf.front());
    }
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (candidates[i].size() != 1) {
            return conversion_error(
                "{} must hold exactly one series file for {} (<stem>.{}.nc), it holds {}",
                quoted(path), wanted[i], wanted[i], candidates[i].size());
        }
        files.push_back(candidates[i].front());
    }
    return files;
}

// The epoch and unit length of the series' "time#units" declaration.
EncodeResult<std::pair<UtcTime, std::int64_t>> time_declaration(const MetadataMap& metadata,
                                                                const fs::path& file) {
    // A missing key yields empty units, which contain no " since " and so fail as unsupported time
    // units.
    const auto found = metadata.find("time#units");
    const std::string_view units =
        trim(found == metadata.end() ? std::string_view() : std::string_view(found->second));
    const auto since = units.find(" since ");
    const auto unit_seconds =
        since == std::string_view::npos ? std::nullopt : time_unit_seconds(units.substr(0, since));
    if (!unit_seconds) {
        return conversion_error("unsupported time units {} in {}", units, quoted(file));
    }
    // Reached only when " since " was found. Adding 7 skips that separator, so for "hours since
    // <epoch>" the text after it is the epoch.
    const std::string_view epoch_text = trim(units.substr(since + 7));
    const auto epoch = parse_iso(iso_form(epoch_text));
    if (!epoch) {
        return conversion_error("unsupported time epoch {} in {}", epoch_text, quoted(file));
    }
    return std::pair{*epoch, *unit_seconds};
}

EncodeResult<std::optional<ProducerStamp>> producer_stamp(const BandInfo& band,
                                                          const VariableSpec& spec,
                                                          const std::string& connection) {
    // Three outcomes. A variable without a producer must carry no producer_id. A produced variable
    // must carry exactly its producer and a non-blank producer_version. The stamp holds the spec
    // id, producer and trimmed version.
    const auto producer = band.item("producer_id");
    if (!spec.producer) {
        if (producer) {
            return conversion_error(
                "{} is stamped by producer '{}', but {} is not a produced variable", connection,
                *producer, spec.id);
        }
        return std::nullopt;
    }
    if (!producer || *producer != *spec.producer) {
        return conversion_error("{} was produced by {}, not {}", connection,
                                producer ? *producer : "<nothing>", *spec.producer);
    }
    const std::string_view version = trim(band.item("producer_version").value_or(""));
    if (version.empty()) return conversion_error("{} carries no producer_version", connection);
    return ProducerStamp{std::string(spec.id), std::string(*producer), std::string(version)};
}

PlaneSource plane_source_of(const BandInfo& first, const VariableSpec& spec) {
    // Only the first band is read; check_band_packing has already made all bands agree on scale,
    // offset and no-data. A finite no-data value is kept both raw and scaled: nodata -999 with
    // scale 0.1 and offset 0 gives -99.9. A NaN no-data value, or a NaN _FillValue, marks NaN as
    // missing instead.
    PlaneSource source{.fill = spec.range.low, .apply_scale = true};
    if (first.nodata && !std::isnan(*first.nodata)) {
        source.missing = {*first.nodata, *first.nodata * first.scale + first.offset};
    } else if (first.nodata || declares_nan_fill(first)) {
        source.nan_missing = true;
    }
    return source;
}

// Observation times fall on multiples of a quantum (seconds) since 1970.
EncodeResult<UtcTime> quantized(UtcTime time, std::int64_t quantum_seconds) {
    // The time is floored to whole seconds first, then to the slot. floor_div keeps times before
    // 1970 rounding down. Example: 1234.7 s with a 600 s quantum gives 1234 s, slot 2, and 1200 s.
    const std::int64_t nanos = time.time_since_epoch().count();
    const std::int64_t slot = floor_div(floor_div(nanos, kNanosPerSecond), quantum_seconds);
    std::int64_t seconds = 0;
    // The product is checked for overflow, and utc_instant must accept it; either failure becomes
    // the date-range error.
    const auto rounded = __builtin_mul_overflow(slot, quantum_seconds, &seconds)
                             ? std::nullopt
                             : utc_instant(seconds);
    if (!rounded) {
        return conversion_error(
            "invalid observation time: {} s after 1970 is outside the supported date range",
            floor_div(nanos, kNanosPerSecond));
    }
    return *rounded;
}

EncodeResult<SeriesVariable> read_variable(const std::string& id, const fs::path& file,
                                           const SourceSpec& source) {
    if (!is_netcdf(file)) {
        return conversion_error("observation input must be a NetCDF file: {}", quoted(file));
    }
    KIV_ASSIGN_OR_RETURN(const VariableSpec* spec, encode_result(variable_spec(id)));
    std::string_view name = id;
    // When the source reads by series name and the spec names a series variable, that NetCDF
    // variable is opened. The records still carry the wanted id.
    if (source.series_name && !spec->series_variable.empty()) name = spec->series_variable;
    // GDAL's subdataset syntax, which selects one variable of the file.
    SeriesVariable variable{.id = id,
                            .connection = fmt::format("NETCDF:\"{}\":{}", file.string(), name)};

    // The NetCDF library is not safe for concurrent use.
    std::lock_guard netcdf(NETCDF_LOCK);
    // The dataset is declared after the lock, so it is destroyed before the lock is released and
    // its closing also happens under the lock.
    KIV_ASSIGN_OR_RETURN(const Dataset dataset, Dataset::open(variable.connection));
    const MetadataMap metadata = dataset.metadata();
    KIV_ASSIGN_OR_RETURN(const auto declaration, time_declaration(metadata, file));
    const auto [epoch, unit_seconds] = declaration;

    KIV_ASSIGN_OR_RETURN(const std::vector<BandInfo> bands, dataset.bands());
    if (bands.empty()) return conversion_error("{} carries no bands", variable.connection);
    const BandInfo& first = bands.front();

    // The first band's unit, trimmed, stands for the whole series. It must be one of
    // accepted_units, such as "m s-1" for a "m/s" variable.
    const std::string unit(trim(first.unit));
    KIV_ASSIGN_OR_RETURN(const auto spellings, accepted_units(id));
    if (std::ranges::find(spellings, unit) == spellings.end()) {
        return conversion_error("{} reports unit {}, expected {}", variable.connection,
                                unit.empty() ? "<missing>" : unit, fmt::join(spellings, " or "));
    }
    KIV_ASSIGN_OR_RETURN(variable.stamp, producer_stamp(first, *spec, variable.connection));

    std::vector<UtcTime> times;
    for (const BandInfo& band : bands) {
        // Every band time is converted before any ordering check; a band out of range fails the
        // whole variable.
        KIV_ASSIGN_OR_RETURN(const UtcTime time, band_time(band, epoch, unit_seconds, file));
        times.push_back(time);
    }

    // A forecast series keeps its epoch as the reference, and that epoch must match any
    // forecast_reference_time. An observation series with a positive quantum snaps every time to
    // the quantum and takes the first time floored to the hour as the reference: with a 600 s
    // quantum, 00:47:12 becomes 00:40:00, the reference is 00:00:00 and the lead is 2400. Without
    // a quantum, the first band's time is the reference.
    UtcTime reference = epoch;
    if (!source.observation) {
        KIV_TRY(check_reference_time(metadata, epoch, file));
    } else if (const auto quantum = source.observation_params.second; quantum && *quantum > 0) {
        for (UtcTime& time : times) {
            KIV_ASSIGN_OR_RETURN(time, quantized(time, *quantum));
        }
        KIV_ASSIGN_OR_RETURN(reference, quantized(times.front(), kSecondsPerHour));
    } else {
        reference = times.front();
    }

    for (std::size_t i = 0; i < bands.size(); ++i) {
        const nanoseconds lead = times[i] - reference;
        // A forecast band before the epoch fails here. After quantizing, a time cannot have a
        // fractional second.
        if (lead.count() < 0 || lead.count() % kNanosPerSecond != 0) {
            return conversion_error("{} time is not a whole second after the first",
                                    variable.connection);
        }
        const std::int64_t seconds = lead.count() / kNanosPerSecond;
        // Duplicate times fail, including two observations snapped into the same quantum slot.
        if (!variable.records.empty() && seconds <= variable.records.back().lead) {
            return conversion_error("{} times are not strictly increasing", variable.connection);
        }
        variable.records.push_back(SourceFrame{.path = variable.connection,
                                               .variable = id,
                                               .unit = unit,
                                               .reference = reference,
                                               .valid = times[i],
                                               .band = static_cast<std::int64_t>(bands[i].band),
                                               .lead = seconds});
    }

    KIV_TRY(check_band_packing(bands, variable.connection));
    variable.plane_source = plane_source_of(first, *spec);
    return variable;
}

// Reference and band are ignored, so series with different reference times can still share steps.
bool same_step(const SourceFrame& a, const SourceFrame& b) {
    return a.valid == b.valid && a.lead == b.lead;
}

bool same_steps(std::span<const SourceFrame> a, std::span<const SourceFrame> b) {
    // ranges::equal also requires equal lengths.
    return std::ranges::equal(a, b, same_step);
}

}  // namespace

bool is_netcdf(const fs::path& path) {
    const auto extension = extension_of(path);
    if (!extension) return false;
    const std::string lowered = lower(*extension);
    // Compared in lower case, so "X.NC" counts.
    return lowered == "nc" || lowered == "nc4" || lowered == "cdf";
}

EncodeResult<void> check_reference_time(const MetadataMap& metadata, UtcTime epoch,
                                        const fs::path& path) {
    const auto found = metadata.find("NC_GLOBAL#forecast_reference_time");
    // A series without the attribute passes unchecked.
    if (found == metadata.end()) return {};
    const auto reference = parse_iso(iso_form(trim(found->second)));
    if (!reference) {
        return conversion_error("{} has an unreadable forecast_reference_time '{}'", quoted(path),
                                found->second);
    }
    // The two instants must be equal exactly, to the nanosecond.
    if (*reference != epoch) {
        return conversion_error("{} was made for {} but its time axis counts from {}", quoted(path),
                                utc_text(*reference), utc_text(epoch));
    }
    return {};
}

bool declares_nan_fill(const BandInfo& band) {
    const auto fill = band.item("_FillValue");
    if (!fill) return false;
    const auto value = parse_double(trim(*fill));
    return value && std::isnan(*value);
}

EncodeResult<UtcTime> band_time(const BandInfo& band, UtcTime epoch, std::int64_t unit_seconds,
                                const fs::path& file) {
    // For example, a value of 1.5 with unit_seconds 3600 gives 5400 s, added to the epoch as
    // 5.4e12 ns.
    const auto text = band.item("NETCDF_DIM_time");
    if (!text) {
        return conversion_error("band {} of {} carries no time coordinate", band.band,
                                quoted(file));
    }
    const auto value = parse_double(trim(*text));
    if (!value || !std::isfinite(*value)) {
        return conversion_error("band {} of {} has an invalid time coordinate", band.band,
                                quoted(file));
    }
    // Long double keeps the product exact to the nanosecond over the clock's range.
    const long double offset = std::roundl(static_cast<long double>(*value) *
                                           static_cast<long double>(unit_seconds) * 1e9L);
    const long double total = offset + static_cast<long double>(epoch.time_since_epoch().count());
    constexpr auto limit = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
    // The strict bounds keep the cast to int64 defined. A NaN cannot reach here because isfinite
    // was checked first.
    if (!(total < limit && total > -limit)) {
        return conversion_error("band {} of {} has a time coordinate outside the supported dates",
                                band.band, quoted(file));
    }
    return UtcTime(nanoseconds(static_cast<std::int64_t>(total)));
}

EncodeResult<void> check_band_packing(std::span<const BandInfo> bands,
                                      std::string_view connection) {
    auto same_packing = [](const BandInfo& a, const BandInfo& b) {
        const bool same_nodata = a.nodata.has_value() == b.nodata.has_value() &&
                                 (!a.nodata || *a.nodata == *b.nodata ||
                                  (std::isnan(*a.nodata) && std::isnan(*b.nodata)));
        return a.scale == b.scale && a.offset == b.offset && same_nodata;
    };
    // Each band is compared with the first, the first with itself included. Floating values must
    // be exactly equal, and an empty span passes.
    for (const BandInfo& band : bands) {
        if (!same_packing(bands.front(), band)) {
            return conversion_error("{} bands disagree on packing or fill value", connection);
        }
    }
    return {};
}

EncodeResult<std::vector<std::string_view>> accepted_units(std::string_view id) {
    KIV_ASSIGN_OR_RETURN(const VariableSpec* spec, encode_result(variable_spec(id)));
    // The registry unit stays first, and add skips spellings already present, so the list has no
    // duplicates. Example: "m/s" gives {"m/s", "m s-1"}.
    std::vector<std::string_view> units{spec->unit};
    auto add = [&](std::string_view unit) {
        if (std::ranges::find(units, unit) == units.end()) units.push_back(unit);
    };
    const std::string_view registry_unit = spec->unit;
    if (registry_unit == "mm") add("kg m-2");
    if (registry_unit == "m/s") add("m s-1");
    if (registry_unit == "°C") add("degC");
    if (registry_unit == "J/kg") add("J kg-1");
    if (registry_unit == "W/m²") add("W m-2");
    // Temperature ids accept K, C and F whatever their registry unit, on top of the spellings
    // added above.
    if (is_temperature(id)) {
        add("K");
        add("C");
        add("F");
    }
    if (id == "vis") add("m");
    if (id == "prmsl") add("Pa");
    return units;
}

EncodeResult<ObservationInputs> inspect_observation(const fs::path& path, const SourceSpec& source,
                                                    std::span<const std::string> wanted) {
    // The source must be flagged either as an observation or as a NetCDF series.
    if (!source.observation && !source.netcdf_series) {
        return conversion_error("{} is not read from a NetCDF series", source.dataset);
    }
    if (wanted.empty()) {
        return conversion_error("{} declares no observation variable", source.dataset);
    }
    // files runs parallel to wanted, one path per id.
    KIV_ASSIGN_OR_RETURN(const auto files, series_files(path, wanted));

    std::vector<SeriesVariable> variables;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        KIV_ASSIGN_OR_RETURN(SeriesVariable variable, read_variable(wanted[i], files[i], source));
        variables.push_back(std::move(variable));
    }

    const auto anchor_at = std::ranges::find_if(
        variables, [&](const auto& v) { return !listed(source.analysis_absent, v.id); });
    // If every variable is analysis-absent, the first one anchors.
    const SeriesVariable& anchor = anchor_at == variables.end() ? variables.front() : *anchor_at;
    const std::span<const SourceFrame> axis = anchor.records;
    for (const SeriesVariable& variable : variables) {
        const bool same = same_steps(variable.records, axis);
        // Only analysis-absent variables may match the axis without its first step. The empty-axis
        // test keeps subspan(1) in range.
        const bool lacks_first = listed(source.analysis_absent, variable.id) && !axis.empty() &&
                                 same_steps(variable.records, axis.subspan(1));
        if (!same && !lacks_first) {
            return conversion_error("{} carries another time axis than {}", variable.connection,
                                    anchor.connection);
        }
    }

    // Every variable's records run along the axis (at most its first step missing), so
    // one cursor per variable walks them all in a single pass.
    ObservationInputs inputs;
    inputs.frames.reserve(axis.size());
    // next[v] is the index of variable v's first record not yet placed in a frame.
    std::vector<std::size_t> next(variables.size(), 0);
    for (const SourceFrame& step : axis) {
        Frame& frame = inputs.frames.emplace_back();
        for (std::size_t v = 0; v < variables.size(); ++v) {
            const std::vector<SourceFrame>& records = variables[v].records;
            // A cursor advances only on a match, so a variable lacking the first step is left out
            // of the first frame and joins from the second.
            if (next[v] < records.size() && same_step(records[next[v]], step))
                frame.emplace_back(variables[v].id, records[next[v]++]);
        }
    }
    // Moves each plane source and stamp out of variables, which is not read afterwards. Stamps are
    // kept only for variables that have one.
    for (SeriesVariable& variable : variables) {
        inputs.series.emplace_back(variable.id, variable.connection);
        inputs.plane_sources.emplace_back(variable.id, std::move(variable.plane_source));
        if (variable.stamp) inputs.stamps.push_back(std::move(*variable.stamp));
    }
    return inputs;
}

}  // namespace kiv
