#pragma once

// The input files written by tests/fixtures/make_fixtures.py. ctest runs the
// writer first and passes its folder in KIV_FIXTURES.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kiv::testing {

inline std::filesystem::path fixture_dir() {
    const char* dir = std::getenv("KIV_FIXTURES");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("KIV_FIXTURES is not set: run the tests through ctest");
    }
    return dir;
}

inline std::filesystem::path fixture(const std::string& name) {
    auto path = fixture_dir() / name;
    if (!std::filesystem::is_regular_file(path)) {
        throw std::runtime_error("missing input fixture " + path.string());
    }
    return path;
}

// The GDAL connection string of one variable of a NetCDF fixture.
inline std::string netcdf_variable(const std::string& file, const std::string& variable) {
    return "NETCDF:\"" + fixture(file).string() + "\":" + variable;
}

}  // namespace kiv::testing
