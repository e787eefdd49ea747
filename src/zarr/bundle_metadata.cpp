/*
 * Reads a bundle's metadata JSON into a BundleMetadata for the store. After a UTF-8 check and a
 * single JSON parse, it hands the document to decode::read_metadata for the frame offsets, time
 * unit and schema version. It then parses each variable's identity and quantization in order, and
 * finally the grid, where absent fields fall back to defaults. Any variable that fails aborts the
 * whole document, while grid fields never cause a failure.
 */
#include "zarr/bundle_metadata.hpp"

#include <cmath>
#include <limits>
#include <span>

#include "decode/metadata.hpp"
#include "format/utf8.hpp"
#include "zarr/json_fields.hpp"

namespace kiv::zarr {
namespace {

// The numbers of one quantization form, in the order they are checked.
Result<std::vector<double>> numbers(const json::Value& quantization,
                                    std::span<const std::string_view> keys) {
    // Every key must be present as a number. The first missing or non-numeric key is named in the
    // message, and extra keys are ignored.
    std::vector<double> values;
    values.reserve(keys.size());
    for (const std::string_view key : keys) {
        const json::Value* value = field(quantization, key);
        if (value == nullptr || !value->is_number()) return fail("quantization {} is invalid", key);
        values.push_back(value->as_double());
    }
    return values;
}

Result<Quantization> parse_quantization(const json::Value* quantization) {
    static constexpr std::string_view kLinear[] = {"offset", "scale", "minimumCode", "maximumCode",
                                                   "nodataCode"};
    static constexpr std::string_view kLog1p[] = {"trace",        "scale",       "maximum",
                                                  "minimumCode",  "maximumCode", "zeroCode",
                                                  "overflowCode", "nodataCode"};
    if (quantization == nullptr) return fail("variable quantization missing");
    const json::Value* type = field(quantization, "type");
    if (is_string_equal(type, "linear")) {
        KIV_ASSIGN_OR_RETURN(const auto v, numbers(*quantization, kLinear));
        // The positions in v follow kLinear, so v[0] is offset and v[4] is nodataCode. The key
        // arrays and these initializers must change together.
        return LinearQuantization{v[0], v[1], v[2], v[3], v[4]};
    }
    if (is_string_equal(type, "log1p")) {
        KIV_ASSIGN_OR_RETURN(const auto v, numbers(*quantization, kLog1p));
        return Log1pQuantization{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    }
    // A missing type, a non-string type and any other type name all fail the same way.
    return fail("unsupported bundle quantization");
}

std::optional<std::string> optional_string(const json::Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->as_string();
}

std::optional<std::uint8_t> byte_code(const json::Value* value) {
    // A JSON integer may be stored signed or unsigned, so both forms are range-checked: 200 gives
    // 200, while -1 and 300 give nothing.
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned())
        return value->as_uint64() <= 255
                   ? std::optional(static_cast<std::uint8_t>(value->as_uint64()))
                   : std::nullopt;
    const std::int64_t code = value->as_int64();
    return code >= 0 && code <= 255 ? std::optional(static_cast<std::uint8_t>(code)) : std::nullopt;
}

Result<VariableMetadata> parse_variable(const json::Value& object) {
    const json::Value* numeric_id = field(object, "numericId");
    // Values outside 1 to 255 are refused, so the uint8_t cast below keeps the value.
    if (!is_integer(numeric_id) || numeric_id->as_uint64() < 1 || numeric_id->as_uint64() > 255)
        return fail("variable numericId is invalid");
    const json::Value* id = field(object, "id");
    if (id == nullptr || !id->is_string()) return fail("variable id is invalid");
    const json::Value* quantization_object = field(object, "quantization");
    KIV_ASSIGN_OR_RETURN(Quantization quantization, parse_quantization(quantization_object));
    // The fill comes from the same nodataCode that the quantization already required as a number.
    // It stays absent when that number is not an integer or lies outside 0-255.
    return VariableMetadata{static_cast<std::uint8_t>(numeric_id->as_uint64()),
                            id->as_string(),
                            optional_string(field(object, "label")),
                            optional_string(field(object, "unit")),
                            std::move(quantization),
                            byte_code(field(quantization_object, "nodataCode"))};
}

std::optional<double> number(const json::Value* grid, std::string_view key) {
    const json::Value* value = field(grid, key);
    return value != nullptr && value->is_number() ? std::optional(value->as_double())
                                                  : std::nullopt;
}

double number_or(const json::Value* grid, std::string_view key, double fallback) {
    return number(grid, key).value_or(fallback);
}

// Saturating, fraction dropped.
std::uint32_t to_u32(double x) {
    // Written as !(x > 0) so that NaN, zero and negatives all give 0. For example, 1440.7 gives
    // 1440, and anything from 4294967295 up saturates.
    if (!(x > 0)) return 0;
    if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(x);
}

void read_grid(const json::Value* grid, BundleMetadata& out) {
    // A grid that is not an object is read as if absent, so every field takes its default.
    if (grid != nullptr && !grid->is_object()) grid = nullptr;
    out.given = {number(grid, "firstLongitude"), number(grid, "firstLatitude"),
                 number(grid, "longitudeStep"), number(grid, "latitudeStep")};
    out.first_longitude = out.given.first_longitude.value_or(-180);
    out.first_latitude = out.given.first_latitude.value_or(90);
    out.longitude_step = out.given.longitude_step.value_or(0.25);
    out.latitude_step = out.given.latitude_step.value_or(-0.25);
    out.width = to_u32(number_or(grid, "width", 0));
    out.height = to_u32(number_or(grid, "height", 0));
    const json::Value* wrap = field(grid, "wrapLongitude");
    // An explicit boolean wins. Otherwise the grid wraps when its width spans 360 degrees within
    // 1e-6: 1440 * 0.25 = 360 gives true, while a missing width of 0 gives false.
    out.wrap_longitude =
        wrap != nullptr && wrap->is_boolean()
            ? wrap->as_bool()
            : std::abs(static_cast<double>(out.width) * out.longitude_step - 360.0) < 1e-6;
}

}  // namespace

Result<BundleMetadata> parse_bundle_metadata(std::string_view text) {
    // The document reader's first steps, so that the text is parsed once.
    if (!format::is_utf8(text)) return fail("metadata is not UTF-8");
    const auto parsed = parse(text);
    if (!parsed) return fail("metadata is not valid JSON");
    const json::Value& document = *parsed;
    KIV_ASSIGN_OR_RETURN(const decode::Metadata record, decode::read_metadata(document));
    const json::Value* variables = field(document, "variables");
    if (variables == nullptr || !variables->is_array()) return fail("metadata variables missing");

    BundleMetadata out;
    out.frame_offsets = record.frame_offsets;
    out.unit_seconds = record.unit_seconds;
    out.schema_version = record.schema_version;
    out.variables.reserve(variables->size());
    for (const json::Value& object : variables->elements()) {
        KIV_ASSIGN_OR_RETURN(VariableMetadata variable, parse_variable(object));
        out.variables.push_back(std::move(variable));
    }
    // runTime is kept as whatever string it is, without parsing; a non-string leaves it absent.
    out.run_time = optional_string(field(document, "runTime"));
    read_grid(field(document, "grid"), out);
    return out;
}

}  // namespace kiv::zarr
