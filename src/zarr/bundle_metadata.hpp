#pragma once

// Reader of a bundle's metadata document as the store needs it: the checks of
// the document reader plus the quantization of every variable and the grid.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarr/result.hpp"

namespace kiv::zarr {

// Code k stands for offset + k * scale.
struct LinearQuantization {
    double offset = 0;
    double scale = 0;
    double minimum_code = 0;
    double maximum_code = 0;
    double nodata_code = 0;

    friend bool operator==(const LinearQuantization&, const LinearQuantization&) = default;
};

// Codes minimum_code ... maximum_code grade trace ... maximum on log(1 + value / scale).
struct Log1pQuantization {
    double trace = 0;
    double scale = 0;
    double maximum = 0;
    double minimum_code = 0;
    double maximum_code = 0;
    double zero_code = 0;
    double overflow_code = 0;
    double nodata_code = 0;

    friend bool operator==(const Log1pQuantization&, const Log1pQuantization&) = default;
};

using Quantization = std::variant<LinearQuantization, Log1pQuantization>;

struct VariableMetadata {
    std::uint8_t numeric_id = 0;
    std::string id;
    std::optional<std::string> label;
    std::optional<std::string> unit;
    Quantization quantization;
    // The nodataCode when it is a JSON integer 0-255, whichever sign its
    // spelling took: the fill of the variable's array. Absent otherwise.
    std::optional<std::uint8_t> fill;
};

// The grid's cell centres as the document gives them: absent where it holds
// anything but a number.
struct GridNumbers {
    std::optional<double> first_longitude;
    std::optional<double> first_latitude;
    std::optional<double> longitude_step;
    std::optional<double> latitude_step;
};

struct BundleMetadata {
    std::vector<std::uint16_t> frame_offsets;
    std::vector<VariableMetadata> variables;
    std::optional<std::string> run_time;
    GridNumbers given;
    // Grid fields default when absent or not numbers.
    double first_longitude = -180;
    double first_latitude = 90;
    double longitude_step = 0.25;
    double latitude_step = -0.25;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool wrap_longitude = false;
    std::uint32_t unit_seconds = 0;
    std::uint8_t schema_version = 0;
};

Result<BundleMetadata> parse_bundle_metadata(std::string_view text);

}  // namespace kiv::zarr
