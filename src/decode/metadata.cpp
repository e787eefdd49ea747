/*
 * Validates a metadata JSON document and reduces it to the Metadata the reader needs.
 * parse_metadata checks that the bytes are UTF-8 and JSON. read_metadata then walks the document
 * in a fixed order: schemaVersion, grid, time axis, variables, and finally a check that the
 * declared schemaVersion is the lowest the document needs. The time axis takes one of three forms
 * (a step or a list of hours for versions 1 and 2, unit-neutral offsets for version 3), and each
 * ends as strictly increasing uint16 offsets. Variables need unique numeric ids, and their
 * optional parameter, band, producer and aerosol blocks are accepted only under version 3.
 */
#include "decode/metadata.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <string_view>

#include "format/format.hpp"
#include "format/json_parse.hpp"
#include "format/utc.hpp"
#include "format/utf8.hpp"

namespace kiv::decode {
namespace {

// Lookups by name stay fast on a hostile document with many keys (the value
// indexes large objects). A repeated key keeps its last value, and counts once
// when a block's keys are counted.
using Json = json::Value;

using format::fail;
using format::kSecondsPerHour;
using format::Result;

// Largest plane in cells, 2^26 = 67,108,864, which is exactly an 8192 × 8192 grid.
constexpr std::uint64_t kPlaneSafetyLimit = std::uint64_t{1} << 26;
constexpr std::uint64_t kMaxFrameOffset = 65534;
constexpr std::uint64_t kMaxScaledValue = 4294967294;  // 0xFFFFFFFF is GRIB2's "missing"

// The value under `key`, or nullptr when `object` is not an object or lacks the key.
const Json* field(const Json& object, std::string_view key) {
    return object.find(key);
}

bool has(const Json& object, std::string_view key) {
    return field(object, key) != nullptr;
}

// A non-negative integer as the reader holds it. Negative numbers (including -0,
// which the parser keeps as a signed integer) and anything written with a
// fraction or an exponent are not.
std::optional<std::uint64_t> unsigned_in(const Json* value, std::uint64_t low, std::uint64_t high) {
    // Both bounds are inclusive: with bounds 1 and 3, the values 1, 2 and 3 pass and 0 or 4 give
    // none.
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    const auto number = value->get<std::uint64_t>();
    if (number < low || number > high) return std::nullopt;
    return number;
}

// An integer of either sign. "-0" is not an integer: the parser marks a
// non-negative integer as unsigned, so a signed zero can only be a written "-0".
std::optional<std::int64_t> signed_in(const Json* value, std::int64_t low, std::int64_t high) {
    if (value == nullptr) return std::nullopt;
    std::int64_t number = 0;
    // A non-negative value is checked against high before the cast, so a magnitude above INT64_MAX
    // cannot wrap into range.
    if (value->is_number_unsigned()) {
        const auto magnitude = value->get<std::uint64_t>();
        if (magnitude > static_cast<std::uint64_t>(high)) return std::nullopt;
        number = static_cast<std::int64_t>(magnitude);
    } else if (value->is_number_integer()) {
        number = value->get<std::int64_t>();
        // Only negatives are accepted on this branch, since every non-negative integer arrives as
        // unsigned: -5 goes on to the range check, while -0 is refused.
        if (number >= 0) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (number < low || number > high) return std::nullopt;
    return number;
}

bool only_keys(const Json& object, std::span<const std::string_view> allowed) {
    // Only forbids extra keys; required keys are checked by the callers. Each key is searched
    // linearly in the short allowed list.
    for (const json::Member& member : object.members()) {
        if (std::find(allowed.begin(), allowed.end(), member.key) == allowed.end()) return false;
    }
    return true;
}

struct TimeAxis {
    std::vector<std::uint16_t> offsets;
    std::uint32_t unit_seconds = 0;
    std::uint8_t needed_version = 0;
};

Result<std::vector<std::uint16_t>> uniform_offsets(std::uint64_t first, std::uint64_t step,
                                                   std::uint64_t count) {
    // count is at least 1 here, because frameCount is bounded below by 1, so count - 1 cannot
    // wrap.
    std::uint64_t span = 0, last = 0;
    if (__builtin_mul_overflow(step, count - 1, &span) ||
        __builtin_add_overflow(first, span, &last)) {
        return fail("offset overflow");
    }
    // First 0, step 3 and count 5 give 0, 3, 6, 9, 12; first 65530 with step 2 and count 4 ends at
    // 65536 and fails.
    if (last > kMaxFrameOffset) return fail("frame offsets exceed the u16 range");
    std::vector<std::uint16_t> offsets(count);
    for (std::uint64_t i = 0; i < count; ++i)
        offsets[i] = static_cast<std::uint16_t>(first + i * step);
    return offsets;
}

Result<std::vector<std::uint16_t>> listed_offsets(const Json* list, std::uint64_t count,
                                                  std::uint64_t first) {
    // The list must have exactly frameCount entries.
    if (list == nullptr || !list->is_array() || list->size() != count) {
        return fail("metadata listed time axis is invalid");
    }
    std::vector<std::uint16_t> offsets;
    offsets.reserve(count);
    for (const Json& element : list->elements()) {
        const auto offset = unsigned_in(&element, 0, kMaxFrameOffset);
        if (!offset) return fail("metadata listed time axis is invalid");
        // Each offset must exceed the one before, so both duplicates and descents fail.
        if (!offsets.empty() && *offset <= offsets.back()) {
            return fail("metadata listed time axis must be strictly increasing");
        }
        offsets.push_back(static_cast<std::uint16_t>(*offset));
    }
    if (offsets.front() != first)
        return fail("metadata listed time axis must begin with the declared first offset");
    // The listed form must be non-uniform. With one or two offsets the loop never runs and the
    // axis counts as uniform, so a list needs at least three offsets with unequal gaps: [0, 3, 9]
    // passes and [0, 3, 6] fails.
    bool uniform = true;
    for (std::size_t i = 2; i < offsets.size() && uniform; ++i) {
        uniform = offsets[i] - offsets[i - 1] == offsets[1] - offsets[0];
    }
    if (uniform) return fail("a uniform axis must be encoded as a step");
    return offsets;
}

Result<TimeAxis> parse_offset_axis(const Json& time, std::uint64_t frame_count) {
    static constexpr std::array<std::string_view, 5> kTimeKeys = {
        "frameStep", "frameCount", "unitSeconds", "frameOffsets", "firstFrameOffset"};
    if (!only_keys(time, kTimeKeys)) return fail("metadata time block has an unknown field");
    // unitSeconds lies in 1..3600 and divides 3600, so 60, 600 or 900 pass and 700 fails.
    const auto unit = unsigned_in(field(time, "unitSeconds"), 1, kSecondsPerHour);
    if (!unit || kSecondsPerHour % *unit != 0)
        return fail("metadata unitSeconds must be a whole divisor of 3600");
    const auto first = unsigned_in(field(time, "firstFrameOffset"), 0, 65535);
    if (!first) return fail("metadata firstFrameOffset is invalid");
    const Json* step = field(time, "frameStep");
    const Json* listed = field(time, "frameOffsets");
    // Passes only when exactly one of the two keys is present; both or neither fail.
    if ((step == nullptr) == (listed == nullptr)) {
        return fail("metadata time must declare exactly one of frameStep and frameOffsets");
    }
    Result<std::vector<std::uint16_t>> offsets;
    if (step != nullptr) {
        const auto step_value = unsigned_in(step, 1, 65535);
        if (!step_value) return fail("metadata frameStep is invalid");
        offsets = uniform_offsets(*first, *step_value, frame_count);
    } else {
        offsets = listed_offsets(listed, frame_count, *first);
    }
    // Passes on a failure from whichever builder ran.
    KIV_TRY(offsets);
    // The unit must be the coarsest that expresses every offset exactly.
    std::uint64_t divisor = kSecondsPerHour / *unit;
    for (const std::uint16_t offset : *offsets) {
        if (offset != 0) divisor = std::gcd(divisor, std::uint64_t{offset});
    }
    if (divisor != 1) return fail("metadata unitSeconds is finer than the axis needs");
    // This form of the axis always needs version 3.
    return TimeAxis{std::move(*offsets), static_cast<std::uint32_t>(*unit), 3};
}

Result<TimeAxis> parse_time_axis(const Json& time, std::uint64_t frame_count,
                                 std::uint64_t schema_version) {
    // Versions 1 and 2 express the axis in hours, and none of the unit-neutral keys may appear.
    if (schema_version >= 3) return parse_offset_axis(time, frame_count);
    for (const std::string_view key :
         {"unitSeconds", "firstFrameOffset", "frameStep", "frameOffsets"}) {
        if (has(time, key)) return fail("a unit-neutral time axis requires schemaVersion 3");
    }
    const auto first = unsigned_in(field(time, "firstForecastHour"), 0, 65535);
    if (!first) return fail("metadata firstForecastHour is invalid");
    const Json* step = field(time, "stepHours");
    const Json* hours = field(time, "hours");
    // stepHours alone gives a uniform hourly axis needing only version 1; hours alone gives a
    // listed one needing version 2.
    if (step != nullptr && hours == nullptr) {
        const auto step_value = unsigned_in(step, 1, 65535);
        if (!step_value) return fail("metadata stepHours is invalid");
        KIV_ASSIGN_OR_RETURN(auto offsets, uniform_offsets(*first, *step_value, frame_count));
        return TimeAxis{std::move(offsets), kSecondsPerHour, 1};
    }
    if (hours != nullptr && step == nullptr) {
        KIV_ASSIGN_OR_RETURN(auto offsets, listed_offsets(hours, frame_count, *first));
        return TimeAxis{std::move(offsets), kSecondsPerHour, 2};
    }
    // Reached when both keys or neither are present.
    return fail("metadata time must declare exactly one of stepHours and hours");
}

Result<void> parse_parameter(const Json* parameter, std::uint64_t schema_version) {
    // Before version 3 the block must be absent; from version 3 on, every variable must carry one.
    if (schema_version < 3) {
        if (parameter != nullptr) return fail("a GRIB2 parameter block requires schemaVersion 3");
        return {};
    }
    if (parameter == nullptr || !parameter->is_object()) {
        return fail("schemaVersion 3 requires a parameter block on every variable");
    }
    static constexpr std::array<std::string_view, 7> kParameterKeys = {
        "discipline",
        "parameterCategory",
        "parameterNumber",
        "typeOfFirstFixedSurface",
        "scaleFactorOfFirstFixedSurface",
        "scaledValueOfFirstFixedSurface",
        "typeOfStatisticalProcessing"};
    if (!only_keys(*parameter, kParameterKeys))
        return fail("metadata parameter block has an unknown field");
    // The first four keys, discipline through typeOfFirstFixedSurface, are required codes in
    // 0..255.
    for (const std::string_view key : std::span(kParameterKeys).first(4)) {
        if (!unsigned_in(field(*parameter, key), 0, 255))
            return fail("metadata parameter code is invalid");
    }
    const Json* scale_factor = field(*parameter, "scaleFactorOfFirstFixedSurface");
    const Json* scaled_value = field(*parameter, "scaledValueOfFirstFixedSurface");
    // Both keys must be present even when null, so an absent key and a null value are told apart.
    if (scale_factor == nullptr || scaled_value == nullptr) {
        return fail("metadata parameter fixed surface value is incomplete");
    }
    if (scale_factor->is_null() != scaled_value->is_null()) {
        return fail("metadata parameter fixed surface must be wholly present or wholly null");
    }
    // When set, the scale factor lies in -127..127 and the scaled value in 0..kMaxScaledValue.
    if (!scale_factor->is_null()) {
        if (!signed_in(scale_factor, -127, 127))
            return fail("metadata parameter scaleFactorOfFirstFixedSurface is invalid");
        if (!unsigned_in(scaled_value, 0, kMaxScaledValue)) {
            return fail("metadata parameter scaledValueOfFirstFixedSurface is invalid");
        }
    }
    const Json* statistics = field(*parameter, "typeOfStatisticalProcessing");
    // typeOfStatisticalProcessing may be absent or null; otherwise it is a code in 0..255.
    if (statistics != nullptr && !statistics->is_null() && !unsigned_in(statistics, 0, 255)) {
        return fail("metadata parameter typeOfStatisticalProcessing is invalid");
    }
    return {};
}

Result<void> parse_band(const Json& variable, std::uint64_t schema_version) {
    const Json* band = field(variable, "band");
    if (band == nullptr) return {};
    if (schema_version < 3) return fail("a band block requires schemaVersion 3");
    if (!band->is_object()) return fail("metadata band must be an object");
    // The block has five keys, and each of the five lookups below must succeed, so no other key
    // can be present.
    if (band->size() != 5) return fail("metadata band block must carry exactly its five fields");
    const bool valid =
        unsigned_in(field(*band, "satelliteSeries"), 0, 65535) &&
        unsigned_in(field(*band, "satelliteNumber"), 0, 65535) &&
        unsigned_in(field(*band, "instrumentType"), 0, 65535) &&
        signed_in(field(*band, "scaleFactorOfCentralWaveNumber"), -127, 127) &&
        unsigned_in(field(*band, "scaledValueOfCentralWaveNumber"), 0, kMaxScaledValue);
    if (!valid) return fail("metadata band field is invalid");
    return {};
}

bool is_producer_id(const Json* id) {
    if (id == nullptr || !id->is_string()) return false;
    const auto& text = id->as_string();
    // The first character must be a lowercase ASCII letter and every character a lowercase letter
    // or digit: "abc1" passes, while "1abc" and "Abc" fail.
    if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

Result<void> parse_producer(const Json& variable, std::uint64_t schema_version) {
    const Json* producer = field(variable, "producer");
    if (producer == nullptr) return {};
    if (schema_version < 3) return fail("a producer block requires schemaVersion 3");
    if (!producer->is_object()) return fail("metadata producer must be an object");
    // Exactly two keys, both looked up below, so only id and version can appear.
    if (producer->size() != 2)
        return fail("metadata producer block must carry exactly id and version");
    if (!is_producer_id(field(*producer, "id"))) return fail("metadata producer id is invalid");
    const Json* version = field(*producer, "version");
    // The version may be any non-empty string; its form is not checked.
    if (version == nullptr || !version->is_string() || version->as_string().empty()) {
        return fail("metadata producer version is invalid");
    }
    return {};
}

// One limit of an aerosol interval: a (scale factor, scaled value) pair that is
// null exactly when the interval type is 255 (missing).
Result<void> parse_aerosol_limit(const Json& aerosol, std::string_view scale_key,
                                 std::string_view value_key, bool interval_missing) {
    const Json* scale_factor = field(aerosol, scale_key);
    const Json* scaled_value = field(aerosol, value_key);
    // Three checks in order: both keys present, both null or both set, and null exactly when the
    // interval type is 255.
    if (scale_factor == nullptr || scaled_value == nullptr)
        return fail("metadata aerosol limit is incomplete");
    if (scale_factor->is_null() != scaled_value->is_null()) {
        return fail("metadata aerosol limit must be wholly present or wholly null");
    }
    if (scale_factor->is_null() != interval_missing) {
        return fail("metadata aerosol limit must be null exactly when its interval is missing");
    }
    if (!interval_missing) {
        // When the interval is given, the limit uses the same ranges as a fixed surface: scale
        // factor -127..127, scaled value 0..kMaxScaledValue.
        if (!signed_in(scale_factor, -127, 127))
            return fail("metadata aerosol scale factor is invalid");
        if (!unsigned_in(scaled_value, 0, kMaxScaledValue))
            return fail("metadata aerosol scaled value is invalid");
    }
    return {};
}

Result<void> parse_aerosol(const Json& variable, std::uint64_t schema_version) {
    const Json* aerosol = field(variable, "aerosol");
    if (aerosol == nullptr) return {};
    if (schema_version < 3) return fail("an aerosol block requires schemaVersion 3");
    if (!aerosol->is_object()) return fail("metadata aerosol must be an object");
    // Eleven keys: three type fields plus four limits of two keys each.
    if (aerosol->size() != 11)
        return fail("metadata aerosol block must carry exactly its eleven fields");
    const auto aerosol_type = unsigned_in(field(*aerosol, "aerosolType"), 0, 65535);
    const auto size_type = unsigned_in(field(*aerosol, "typeOfSizeInterval"), 0, 255);
    const auto wavelength_type = unsigned_in(field(*aerosol, "typeOfWavelengthInterval"), 0, 255);
    if (!aerosol_type || !size_type || !wavelength_type)
        return fail("metadata aerosol type field is invalid");
    struct Limit {
        std::string_view scale_key, value_key;
        bool interval_missing;
    };
    // Both size limits follow typeOfSizeInterval and both wavelength limits follow
    // typeOfWavelengthInterval, so a size type of 255 requires all four size keys to be null.
    const std::array<Limit, 4> limits = {{
        {"scaleFactorOfFirstSize", "scaledValueOfFirstSize", *size_type == 255},
        {"scaleFactorOfSecondSize", "scaledValueOfSecondSize", *size_type == 255},
        {"scaleFactorOfFirstWavelength", "scaledValueOfFirstWavelength", *wavelength_type == 255},
        {"scaleFactorOfSecondWavelength", "scaledValueOfSecondWavelength", *wavelength_type == 255},
    }};
    for (const Limit& limit : limits) {
        KIV_TRY(parse_aerosol_limit(*aerosol, limit.scale_key, limit.value_key,
                                    limit.interval_missing));
    }
    return {};
}

// Checks every variable in order; returns their numeric ids and whether any
// carries a parameter block.
struct Variables {
    std::vector<std::uint8_t> ids;
    bool any_parameter = false;
};

Result<Variables> parse_variables(const Json& variables, std::uint64_t schema_version) {
    Variables parsed;
    // One flag per possible numeric id; index 0 is never set, because ids start at 1.
    std::array<bool, 256> seen{};
    for (const Json& variable : variables.elements()) {
        // Checked in this order for each variable: numericId in 1..255, id a string of any
        // content, numericId not seen before, then the optional blocks.
        const auto numeric_id = unsigned_in(field(variable, "numericId"), 1, 255);
        if (!numeric_id) return fail("variable numericId is invalid");
        const Json* id = field(variable, "id");
        if (id == nullptr || !id->is_string()) return fail("variable id is invalid");
        if (seen[*numeric_id]) return fail("duplicate variable numericId");
        seen[*numeric_id] = true;
        const Json* parameter = field(variable, "parameter");
        KIV_TRY(parse_parameter(parameter, schema_version));
        // Any parameter block raises the needed schema version to 3 in read_metadata.
        parsed.any_parameter = parsed.any_parameter || parameter != nullptr;
        // The band, producer and aerosol checks share one signature, and each returns early when
        // its block is absent.
        for (auto step : {parse_band, parse_producer, parse_aerosol})
            KIV_TRY(step(variable, schema_version));
        // ids keep the order in which the variables are declared.
        parsed.ids.push_back(static_cast<std::uint8_t>(*numeric_id));
    }
    // An empty array passes the loop and is refused here.
    if (parsed.ids.empty()) return fail("metadata must declare at least one variable");
    return parsed;
}

}  // namespace

format::Result<Metadata> parse_metadata(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // UTF-8 is checked before parsing, so bytes invalid in both ways report the encoding.
    if (!format::is_utf8(text)) return fail("metadata is not UTF-8");
    const auto document = json::parse(text);
    if (!document) return fail("metadata is not valid JSON");
    KIV_ASSIGN_OR_RETURN(Metadata metadata, read_metadata(*document));
    // The exact bytes are kept only after every check has passed.
    metadata.text.assign(bytes.begin(), bytes.end());
    return metadata;
}

format::Result<Metadata> read_metadata(const json::Value& document) {
    if (!document.is_object()) return fail("metadata must be a JSON object");

    // schemaVersion must be the integer 1, 2 or 3; anything else is unsupported.
    const auto schema_version = unsigned_in(field(document, "schemaVersion"), 1, 3);
    if (!schema_version) return fail("unsupported metadata schemaVersion");

    const Json* grid = field(document, "grid");
    if (grid == nullptr || !grid->is_object()) return fail("metadata grid missing");
    // Width and height are read over the full 64-bit range and bounded only through their product
    // below.
    const auto width = unsigned_in(field(*grid, "width"), 0, UINT64_MAX);
    if (!width) return fail("grid width missing");
    const auto height = unsigned_in(field(*grid, "height"), 0, UINT64_MAX);
    if (!height) return fail("grid height missing");
    if (*width == 0 || *height == 0) return fail("grid dimensions must be positive");
    std::uint64_t cells = 0;
    // The product must neither overflow nor exceed 2^26 cells: 8192 × 8192 passes and 8193 × 8192
    // fails.
    if (__builtin_mul_overflow(*width, *height, &cells) || cells > kPlaneSafetyLimit) {
        return fail("grid exceeds the plane safety limit");
    }

    const Json* time = field(document, "time");
    if (time == nullptr || !time->is_object()) return fail("metadata time missing");
    // A frameCount of at least 1 guarantees the axis builders a non-empty axis.
    const auto frame_count = unsigned_in(field(*time, "frameCount"), 1, 65535);
    if (!frame_count) return fail("metadata frameCount is invalid");
    KIV_ASSIGN_OR_RETURN(TimeAxis axis, parse_time_axis(*time, *frame_count, *schema_version));

    const Json* variables = field(document, "variables");
    if (variables == nullptr || !variables->is_array()) return fail("metadata variables missing");
    KIV_ASSIGN_OR_RETURN(Variables parsed, parse_variables(*variables, *schema_version));

    // The needed version is the larger of the axis's own need and, when any parameter block
    // appears, 3. A version 2 file using stepHours needs 1 and fails, as does a version 1 file
    // with an hours list, which needs 2.
    const std::uint8_t needed =
        std::max<std::uint8_t>(axis.needed_version, parsed.any_parameter ? 3 : 1);
    if (needed != *schema_version)
        return fail("metadata declares a schemaVersion other than the lowest it needs");

    Metadata metadata;
    metadata.frame_offsets = std::move(axis.offsets);
    metadata.variable_ids = std::move(parsed.ids);
    // The casts are exact: cells is at most 2^26 and each dimension is at least 1, so width,
    // height and plane_length fit in 32 bits, and frameCount is at most 65535.
    metadata.width = static_cast<std::uint32_t>(*width);
    metadata.height = static_cast<std::uint32_t>(*height);
    metadata.plane_length = static_cast<std::uint32_t>(cells);
    metadata.frame_count = static_cast<std::uint32_t>(*frame_count);
    metadata.unit_seconds = axis.unit_seconds;
    metadata.schema_version = static_cast<std::uint8_t>(*schema_version);
    return metadata;
}

}  // namespace kiv::decode
