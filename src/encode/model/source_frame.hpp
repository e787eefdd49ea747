#pragma once

// Where one variable's record lies in one input file, as inspection finds it.

#include <chrono>
#include <cstdint>
#include <string>

namespace kiv {

struct SourceFrame {
    std::string path;      // the input file, or a GDAL connection string
    std::string variable;  // the variable id
    std::string unit;      // the record's unit as inspection normalised it
    std::chrono::sys_seconds reference{};
    std::chrono::sys_seconds valid{};
    std::int64_t band = 0;  // 1-based
    std::int64_t lead = 0;  // valid - reference, seconds

    friend bool operator==(const SourceFrame&, const SourceFrame&) = default;
};

}  // namespace kiv
