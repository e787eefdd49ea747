/*
 * Reads each GRIB2 field's identification and product definition octets into a GribFieldRecord:
 * reference and valid time, parameter, both fixed surfaces, statistical processing and aerosol. It
 * also marks CCSDS packing from the representation section. index_grib_fields walks the messages
 * with a SectionReader and calls read_field_record once per field. choose_fields then offers every
 * record to a FieldChoice for each requested id and builds the Frame from the single field chosen.
 * Both inspect entry points index through index_grib_file and then choose; they differ only in how
 * an indexing error is worded.
 */
#include "encode/input/gribindex.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "format/quoted.hpp"
#include "format/utc.hpp"

namespace kiv {

namespace chrono = std::chrono;
using format::kSecondsPerDay;
using format::kSecondsPerHour;
using format::kSecondsPerMinute;
using grib2::Octets;

namespace {

// Octets of the product definition templates, numbered as the GRIB2 tables number them.
struct ProductLayout {
    // A zero offset means the template has no such octet. read_field_record takes statistical == 0
    // to mean an instantaneous field, whose valid time comes from time_unit and the forecast time.
    std::size_t time_unit = 0;     // forecast time follows in the next four octets
    std::size_t surface = 0;       // type, scale factor, scaled value (1 + 1 + 4 octets)
    std::size_t interval_end = 0;  // year (2), month, day, hour, minute, second
    std::size_t statistical = 0;   // type of statistical processing
};

constexpr std::size_t kFixedSurfacesLength = 12;  // first and second surface, 6 octets each

// Unknown templates give nothing, which read_field_record reports as unsupported. For template 8
// the two fixed surfaces span octets 23-34, the interval end starts at 35 and the statistical type
// sits at 47.
std::optional<ProductLayout> product_layout(std::uint16_t template_number) {
    switch (template_number) {
        case 0:
        case 1:
        case 2:
            return ProductLayout{.time_unit = 18, .surface = 23};
        case 8:
            return ProductLayout{.surface = 23, .interval_end = 35, .statistical = 47};
        case 11:
            return ProductLayout{.surface = 23, .interval_end = 38, .statistical = 50};
        case 12:
            return ProductLayout{.surface = 23, .interval_end = 37, .statistical = 49};
        case 48:
            return ProductLayout{.time_unit = 42, .surface = 47};
        default:
            return std::nullopt;
    }
}

constexpr std::uint32_t kMissing32 = 0xFFFFFFFF;

// A fixed surface's value from its sign-and-magnitude scale factor and scaled value;
// absent when the value is coded as missing.
std::optional<double> surface_value(std::uint8_t scale_octet, std::uint32_t scaled_bits) {
    if (scaled_bits == kMissing32) return std::nullopt;
    return fixed_surface_value(grib2::sign_magnitude8(scale_octet),
                               grib2::sign_magnitude32(scaled_bits));
}

// A size or wavelength limit: a sign-and-magnitude scale factor at `octet` and a four-octet scaled
// value after it, kept unscaled. A missing scaled value gives nothing.
std::optional<ScaledLimit> limit(const Octets& p, std::size_t octet) {
    const std::uint32_t scaled = p.u32(octet + 1);
    if (scaled == kMissing32) return std::nullopt;
    return ScaledLimit{static_cast<std::int8_t>(grib2::sign_magnitude8(p.u8(octet))), scaled};
}

// Aerosol type is octets 12-13. An interval type of 255 means no interval, so its limits stay
// absent. The caller checks reaches(58) first, which covers the last octet read here, 35.
AerosolIdentity read_aerosol(const Octets& p) {
    AerosolIdentity aerosol;
    aerosol.aerosol_type = p.u16(12);
    aerosol.size_interval_type = p.u8(14);
    if (aerosol.size_interval_type != 255) {
        aerosol.first_size = limit(p, 15);
        aerosol.second_size = limit(p, 20);
    }
    aerosol.wavelength_interval_type = p.u8(25);
    if (aerosol.wavelength_interval_type != 255) {
        aerosol.first_wavelength = limit(p, 26);
        aerosol.second_wavelength = limit(p, 31);
    }
    return aerosol;
}

// A GRIB2 date is seven octets from `octet`: a two-octet year, then month, day, hour, minute and
// second. build_time validates them.
EncodeResult<chrono::sys_seconds> read_date(const Octets& section, std::size_t octet,
                                            std::string_view path) {
    return build_time(section.u16(octet), section.u8(octet + 2), section.u8(octet + 3),
                      section.u8(octet + 4), section.u8(octet + 5), section.u8(octet + 6), path);
}

// The last second of the year 9999.
constexpr chrono::sys_seconds kLatest{chrono::sys_days{chrono::year{9999} / 12 / 31} +
                                      chrono::seconds{86399}};

// Why no single field is the variable: the fields that are, or the statistically
// processed fields that would be but for their processing.
std::string refusal_detail(const VariableIdentity& variable,
                           std::span<const GribFieldRecord> records,
                           std::span<const std::size_t> chosen) {
    // This is called only when the choice is not exactly one field. A non-empty `chosen` therefore
    // means several matches, listed as "band 3 and band 7". An empty one lists the statistically
    // processed near matches. matches_but_statistics holds only for fields with statistical
    // processing, so `*record.statistical` has a value there.
    if (!chosen.empty()) {
        std::vector<std::string> fields;
        for (const std::size_t i : chosen)
            fields.push_back(fmt::format("band {}", records[i].band));
        return matched_fields_detail(fields);
    }
    std::vector<std::pair<std::uint64_t, std::uint8_t>> processed;
    for (const GribFieldRecord& record : records)
        if (variable.matches_but_statistics(record))
            processed.emplace_back(record.band, *record.statistical);
    return only_statistics_detail(variable.row(), processed);
}

}  // namespace

// Code table 4.4 lengths. For example, unit 11 with a forecast time of 3 gives 3 × 21600 = 64800
// s, which is 18 hours.
std::optional<std::int64_t> time_unit_seconds(std::uint8_t unit) {
    switch (unit) {
        case 0:
            return kSecondsPerMinute;
        case 1:
            return kSecondsPerHour;
        case 2:
            return kSecondsPerDay;
        case 10:
            return 3 * kSecondsPerHour;
        case 11:
            return 6 * kSecondsPerHour;
        case 12:
            return 12 * kSecondsPerHour;
        case 13:
            return 1;
        default:
            return std::nullopt;
    }
}

EncodeResult<chrono::sys_seconds> build_time(int year, int month, int day, int hour, int minute,
                                             int second, std::string_view path) {
    const auto invalid = [&] {
        return conversion_error("invalid GRIB2 timestamp in {}: {}-{}-{} {}:{}:{}", path, year,
                                month, day, hour, minute, second);
    };
    // The ranges are checked before any chrono type is built, so the unsigned casts never see a
    // negative number. date.ok() then rejects what ranges alone cannot, such as the 31st of a
    // 30-day month or February 29th outside a leap year.
    if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return invalid();
    const chrono::year_month_day date{chrono::year{year},
                                      chrono::month{static_cast<unsigned>(month)},
                                      chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return invalid();
    return chrono::sys_seconds{chrono::sys_days{date}} + chrono::hours{hour} +
           chrono::minutes{minute} + chrono::seconds{second};
}

// The identification section holds the reference time in octets 13-19, hence reaches(19). The
// product template number is in octets 8-9.
EncodeResult<GribFieldRecord> read_field_record(const grib2::Field& field, std::string_view path) {
    const Octets& id = field.identification;
    if (!id.reaches(19))
        return conversion_error("GRIB2 identification section is too short in {}", path);
    GribFieldRecord record;
    record.band = field.band;
    record.discipline = field.discipline;
    KIV_ASSIGN_OR_RETURN(record.reference, read_date(id, 13, path));

    const Octets& p = field.product;
    if (!p.reaches(9))
        return conversion_error("GRIB2 product definition section is too short in {}", path);
    const std::uint16_t template_number = p.u16(8);
    const std::optional<ProductLayout> layout = product_layout(template_number);
    if (!layout)
        return conversion_error("unsupported GRIB2 product definition template 4.{} in {}",
                                template_number, path);
    // Template 4.48 is checked before the generic length checks. Its reaches(58) equals surface 47
    // + 12 - 1, so it also covers the fixed-surface check below.
    if (template_number == 48) {
        if (!p.reaches(58))
            return conversion_error("GRIB2 product definition section is too short in {}", path);
        record.aerosol = read_aerosol(p);
    }
    if (!p.reaches(11))
        return conversion_error("GRIB2 product definition section is too short in {}", path);
    record.category = p.u8(10);
    record.number = p.u8(11);

    // Each surface is a type, a scale factor and a four-octet value, six octets in all. For
    // template 4.0, surface = 23, so the first surface is octets 23-28, the second 29-34, and the
    // section must reach 34.
    if (!p.reaches(layout->surface + kFixedSurfacesLength - 1))
        return conversion_error("GRIB2 product definition carries no fixed surface in {}", path);
    record.surface_type = p.u8(layout->surface);
    record.surface_value = surface_value(p.u8(layout->surface + 1), p.u32(layout->surface + 2));
    record.second_surface_type = p.u8(layout->surface + 6);
    record.second_surface_value =
        surface_value(p.u8(layout->surface + 7), p.u32(layout->surface + 8));

    // For statistically processed templates the valid time is the end of the overall time
    // interval, not reference plus forecast. The interval end lies before the statistical octet,
    // so reaches(statistical) covers it too.
    if (layout->statistical != 0) {
        if (!p.reaches(layout->statistical))
            return conversion_error("GRIB2 product definition section is too short in {}", path);
        KIV_ASSIGN_OR_RETURN(record.valid, read_date(p, layout->interval_end, path));
        record.statistical = p.u8(layout->statistical);
        return record;
    }
    // The time unit and forecast time precede the first fixed surface.
    const std::uint8_t unit = p.u8(layout->time_unit);
    const std::optional<std::int64_t> unit_seconds = time_unit_seconds(unit);
    if (!unit_seconds) return conversion_error("unsupported GRIB2 time unit {} in {}", unit, path);
    // An unsigned four-octet count. Unit 1 (hour) with forecast 6 puts valid 21600 s after the
    // reference.
    const std::int64_t forecast = p.u32(layout->time_unit + 1);
    // At most 2^32 twelve-hour units: far outside the date range, never an overflow.
    record.valid = record.reference + chrono::seconds{forecast * *unit_seconds};
    // This keeps computed valid times within the same year-9999 bound that build_time enforces for
    // coded dates.
    if (record.valid > kLatest)
        return conversion_error("GRIB2 valid time lies beyond the year 9999 in {}", path);
    return record;
}

EncodeResult<std::vector<GribFieldRecord>> index_grib_fields(grib2::ByteSource& source,
                                                             std::string_view path) {
    grib2::SectionReader reader(source);
    std::vector<GribFieldRecord> records;
    for (;;) {
        // next() yields an error for a structural fault, an empty optional at the end of the file,
        // or a field.
        auto field = reader.next();
        if (!field) return conversion_error("cannot parse GRIB2 in {}: {}", path, field.error());
        if (!*field) break;
        KIV_ASSIGN_OR_RETURN(auto record, read_field_record(**field, path));
        // Octets 10-11 of section 5 name the data representation template, and 42 is CCSDS. A
        // section shorter than 11 octets leaves ccsds false.
        if ((*field)->representation.length >= 11) {
            auto packing = reader.section_part((*field)->representation, 9, 2);
            if (!packing)
                return conversion_error("cannot parse GRIB2 in {}: {}", path, packing.error());
            record.ccsds = grib2::load_be16(packing->data()) == 42;
        }
        records.push_back(record);
    }
    // A file that parses but holds no field is refused, not returned as an empty index.
    if (records.empty()) return conversion_error("no GRIB2 messages in {}", path);
    return records;
}

std::optional<std::string_view> matching_unit(const VariableSpec& row,
                                              const GribFieldRecord& record) {
    // No overrides are passed here, so only the registry row's own statistical processing counts.
    const FieldMatch match = VariableIdentity(row).match(record);
    if (match.kind == IdentityMatch::none) return std::nullopt;
    return match.unit;
}

}  // namespace kiv

namespace kiv {

namespace {

EncodeResult<std::vector<GribFieldRecord>> index_grib_file(const std::filesystem::path& path) {
    const std::string shown = format::quoted(path);
    std::error_code error;
    // The error_code overload never throws. A missing path, a directory and a failed status query
    // are all reported as "does not exist".
    if (!std::filesystem::is_regular_file(path, error) || error)
        return conversion_error("GRIB input does not exist: {}", shown);
    auto source = grib2::FileSource::open(path);
    if (!source) return conversion_error("cannot read GRIB input {}: {}", shown, source.error());
    return index_grib_fields(**source, shown);
}

EncodeResult<Frame> choose_fields(std::span<const GribFieldRecord> records,
                                  const std::filesystem::path& path,
                                  std::span<const std::string> ids,
                                  std::span<const std::string> optional_ids,
                                  std::span<const StatisticalOverride> overrides) {
    const std::string shown = format::quoted(path);
    Frame frame;
    // Each id gets its own VariableIdentity and FieldChoice. Records are offered in file order, so
    // fields of the row's own identity displace alternate matches found earlier.
    for (const std::string& id : ids) {
        KIV_ASSIGN_OR_RETURN(const VariableSpec* row, encode_result(variable_spec(id)));
        const VariableIdentity variable(*row, overrides);
        FieldChoice choice;
        // The unit is kept per record because it depends on which identity matched; only the
        // chosen index's unit is used.
        std::vector<std::string_view> units(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            const FieldMatch match = variable.match(records[i]);
            choice.offer(i, match.kind);
            // A registry unit "C" is GDAL's presentation of a field in kelvin.
            units[i] = records[i].ccsds && match.unit == "C" ? "K" : match.unit;
        }
        const auto chosen = choice.chosen();
        // An absent optional id is skipped. An optional id that matches more than once still fails
        // below.
        if (chosen.empty() && std::ranges::find(optional_ids, id) != optional_ids.end()) continue;
        // Zero or several fields both refuse the variable, with refusal_detail explaining which.
        if (chosen.size() != 1)
            return conversion_error("{}",
                                    band_count_message(*row, id, shown, chosen.size(),
                                                       refusal_detail(variable, records, chosen)));
        const GribFieldRecord& found = records[chosen.front()];
        // Lead is kept in seconds and must be a whole number of hours. A difference of 5400 s (90
        // minutes) fails; 10800 s passes and is stored as 10800.
        const std::int64_t lead = (found.valid - found.reference).count();
        if (lead < 0 || lead % kSecondsPerHour != 0)
            return conversion_error("forecast time is not a non-negative whole hour in {}", shown);
        frame.emplace_back(id, SourceFrame{.path = path.string(),
                                           .variable = id,
                                           .unit = std::string(units[chosen.front()]),
                                           .reference = found.reference,
                                           .valid = found.valid,
                                           .band = static_cast<std::int64_t>(found.band),
                                           .lead = lead});
    }
    return frame;
}

}  // namespace

EncodeResult<Frame> inspect_grib_fast(const std::filesystem::path& path,
                                      std::span<const std::string> ids,
                                      std::span<const std::string> optional_ids,
                                      std::span<const StatisticalOverride> overrides) {
    // Indexing errors pass through unchanged, so a caller can tell them apart and fall back to
    // identifying GDAL's bands.
    KIV_ASSIGN_OR_RETURN(const std::vector<GribFieldRecord> records, index_grib_file(path));
    return choose_fields(records, path, ids, optional_ids, overrides);
}

EncodeResult<Frame> inspect_grib_without_gdal(const std::filesystem::path& path,
                                              std::span<const std::string> ids,
                                              std::span<const std::string> optional_ids,
                                              std::span<const StatisticalOverride> overrides) {
    // Here the index is the only means of identification, so its error is wrapped to say that GDAL
    // could not open the file either.
    auto records = index_grib_file(path);
    if (!records)
        return conversion_error("GDAL cannot open {} and its headers do not identify its bands: {}",
                                format::quoted(path), records.error().message());
    return choose_fields(*records, path, ids, optional_ids, overrides);
}

}  // namespace kiv
