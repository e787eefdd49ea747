/*
 * Builds, for each requested variable id, the frame that says which band of a GRIB file holds it,
 * in what unit and for which reference and valid times. GDAL's band metadata is read once into
 * BandTexts, which every id's BandMatcher then scores through FieldChoice. A variable needs
 * exactly one chosen band; an optional id with none is skipped, and any other count is refused
 * with a detail naming the matched bands or the statistically processed near misses. A file that
 * RasterFile opens without GDAL goes to inspect_grib_without_gdal instead.
 */
#include "encode/input/inspect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "encode/input/gribindex.hpp"
#include "encode/input/raster_file.hpp"
#include "format/quoted.hpp"
#include "format/result.hpp"
#include "format/text.hpp"
#include "format/utc.hpp"

namespace kiv {
namespace {

using format::kSecondsPerHour;
using format::trim;

// The years -9999 to 9999.
constexpr double kEarliest = -377705116800.0;
constexpr double kLatest = 253402300799.0;

// A decimal number over the whole text.
std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts no leading space or '+', and the end check refuses trailing text such as
    // "3600 s", so only a bare number passes.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::chrono::sys_seconds> instant(double seconds) {
    // Truncation is toward zero: -1.5 becomes -1 and 7199.9 becomes 7199.
    seconds = std::trunc(seconds);
    // The range test also keeps the int64 cast below defined for huge values.
    if (!(seconds >= kEarliest && seconds <= kLatest)) return std::nullopt;  // NaN too
    return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

std::string_view without_square_brackets(std::string_view unit) {
    unit = trim(unit);
    const auto first = unit.find_first_not_of("[]");
    if (first == std::string_view::npos) return {};
    // Brackets are stripped only at the ends after trimming: " [m s-1] " gives "m s-1", and "[]"
    // or an empty unit gives "".
    return unit.substr(first, unit.find_last_not_of("[]") - first + 1);
}

EncodeResult<std::string> normalized_unit(std::string_view id, const BandInfo& band) {
    const std::string unit = band_unit(band);
    // Only single-level temperatures go through normalize_unit, which can refuse the unit; every
    // other unit only loses its brackets.
    if (is_single_level_temperature(id)) return normalize_unit(unit);
    return std::string(without_square_brackets(unit));
}

// A matched band as a refusal names it: its number, GDAL's short name of its level
// and its description.
std::string band_label(const BandTexts& band) {
    // For example "band 3 (2-HTGL, ...)", with the short name and description as GDAL gives them.
    return fmt::format("band {} ({}, {})", band.band().band, band.value("GRIB_SHORT_NAME"),
                       band.band().description);
}

// Why no single band is the variable: the bands that are, or the statistically
// processed bands that would be but for their processing.
std::string refusal_detail(const BandMatcher& matcher, std::span<const BandTexts> texts,
                           std::span<const std::size_t> chosen) {
    // Called only when the count is not one, so a non-empty `chosen` means several bands matched.
    if (!chosen.empty()) {
        std::vector<std::string> labels;
        for (const std::size_t i : chosen) labels.push_back(band_label(texts[i]));
        return matched_fields_detail(labels);
    }
    std::vector<std::pair<std::uint64_t, std::uint8_t>> processed;
    for (const BandTexts& band : texts) {
        const auto& identity = band.identity();
        if (identity && matcher.variable().matches_but_statistics(*identity))
            processed.emplace_back(band.band().band, *identity->statistical);
    }
    return only_statistics_detail(matcher.variable().row(), processed);
}

}  // namespace

// A missing key, text that is not a whole number, or an instant outside the representable years
// all give nothing.
std::optional<std::chrono::sys_seconds> timestamp(const BandInfo& band, std::string_view key) {
    const auto text = band.item(key);
    if (!text) return std::nullopt;
    const auto seconds = parse_number(*text);
    if (!seconds) return std::nullopt;
    return instant(*seconds);
}

namespace {

// GDAL's GRIB tables name the land-surface soil temperatures (2/0/2, and 2/3/18 as
// ECMWF writes it) in degrees Celsius but leave their values in kelvin, the unit the
// standard gives them: for these fields the label is not believed.
bool labels_kelvin_as_celsius(const BandInfo& band) {
    const BandTexts texts(band);
    const auto& identity = texts.identity();
    // A band whose identity cannot be read never has its label overridden.
    if (!identity || identity->discipline != 2) return false;
    return (identity->category == 0 && identity->number == 2) ||
           (identity->category == 3 && identity->number == 18);
}

}  // namespace

std::string band_unit(const BandInfo& band) {
    if (const auto unit = band.item("GRIB_UNIT"); unit && !unit->empty()) {
        // Only the "[C]" label is replaced, so these soil temperatures keep their kelvin values
        // and unit.
        if (*unit == "[C]" && labels_kelvin_as_celsius(band)) return "[K]";
        return std::string(*unit);
    }
    const std::string_view comment = band.item("GRIB_COMMENT").value_or(std::string_view());
    // The fallback takes the text after the comment's last '[': "Temperature [K]" gives "K",
    // without the brackets GRIB_UNIT keeps.
    const auto open = comment.rfind('[');
    if (open == std::string_view::npos) return {};
    std::string_view unit = comment.substr(open + 1);
    while (unit.ends_with(']')) unit.remove_suffix(1);
    return std::string(unit);
}

EncodeResult<BandTimes> band_times(const BandInfo& band, const std::filesystem::path& path) {
    const auto valid = timestamp(band, "GRIB_VALID_TIME");
    auto reference = timestamp(band, "GRIB_REF_TIME");
    // Without GRIB_REF_TIME the reference is the valid time less the truncated forecast offset:
    // valid 7200 s and offset 3600.9 give reference 3600.
    if (!reference && valid) {
        const auto offset = parse_number(band.item("GRIB_FORECAST_SECONDS").value_or(""));
        if (offset && std::isfinite(*offset)) {
            reference = instant(static_cast<double>(valid->time_since_epoch().count()) -
                                std::trunc(*offset));
        }
    }
    if (!reference || !valid) {
        return conversion_error("missing GRIB_REF_TIME or GRIB_VALID_TIME metadata in {}",
                                format::quoted(path));
    }
    const std::int64_t lead = (*valid - *reference).count();
    // A lead of 5400 s is refused; 0 and 10800 s pass.
    if (lead < 0 || lead % kSecondsPerHour != 0) {
        return conversion_error("forecast time is not a non-negative whole hour in {}",
                                format::quoted(path));
    }
    return BandTimes{*reference, *valid};
}

EncodeResult<Frame> inspect_grib_multi(const std::filesystem::path& path,
                                       std::span<const std::string> ids,
                                       std::span<const std::string> optional_ids,
                                       std::span<const StatisticalOverride> overrides) {
    std::error_code error;
    // The error_code overload keeps an unreadable path from throwing; it is reported as a missing
    // input.
    if (!std::filesystem::is_regular_file(path, error) || error) {
        return conversion_error("GRIB input does not exist: {}", format::quoted(path));
    }
    KIV_ASSIGN_OR_RETURN(const RasterFile file, RasterFile::open(path));
    if (file.gdal() == nullptr)
        return inspect_grib_without_gdal(path, ids, optional_ids, overrides);
    KIV_ASSIGN_OR_RETURN(const std::vector<BandInfo> bands, file.gdal()->bands());
    std::vector<BandTexts> texts;
    // Texts are built once and matched against every id.
    texts.reserve(bands.size());
    for (const BandInfo& band : bands) texts.emplace_back(band);

    Frame frame;
    for (const std::string& id : ids) {
        // A rule that cannot be applied matches no band; the count below reports it.
        const auto matcher = BandMatcher::for_variable(id, overrides);
        FieldChoice choice;
        if (matcher) {
            for (std::size_t i = 0; i < texts.size(); ++i)
                choice.offer(i, matcher->match(texts[i]));
        }
        const auto chosen = choice.chosen();
        // An optional id is skipped only when nothing matches; several matches still fail.
        if (chosen.empty() && std::ranges::find(optional_ids, id) != optional_ids.end()) continue;
        if (chosen.size() != 1) {
            // An id with no variable spec fails here, before the band count message is built.
            KIV_ASSIGN_OR_RETURN(const VariableSpec* row, encode_result(variable_spec(id)));
            const std::string detail = matcher ? refusal_detail(*matcher, texts, chosen) : "";
            return conversion_error(
                "{}", band_count_message(*row, id, format::quoted(path), chosen.size(), detail));
        }
        const BandInfo& found = texts[chosen.front()].band();
        KIV_ASSIGN_OR_RETURN(std::string unit, normalized_unit(id, found));
        // The unit must be accepted for this id before the band's times are read.
        KIV_TRY(raster_expression(id, unit));

        KIV_ASSIGN_OR_RETURN(const BandTimes times, band_times(found, path));
        frame.emplace_back(id, SourceFrame{.path = path.string(),
                                           .variable = id,
                                           .unit = std::move(unit),
                                           .reference = times.reference,
                                           .valid = times.valid,
                                           .band = static_cast<std::int64_t>(found.band),
                                           .lead = (times.valid - times.reference).count()});
    }
    return frame;
}

}  // namespace kiv
