// Every variable the registry describes with a GRIB element, written as a real GRIB2
// field with the row's identity, is found by inspection as exactly that variable.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "encode/catalog/variables.hpp"
#include "encode/input/fixture_files.hpp"
#include "encode/input/inspect.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::sys_seconds kRun{1714521600s};

std::string or_dash(const std::optional<std::int64_t>& value) {
    return value ? fmt::format("{}", *value) : "-";
}

std::string limit(const std::optional<ScaledLimit>& value) {
    return value ? fmt::format("{} {}", value->scale_factor, value->scaled_value) : "- -";
}

// The producer whose tables give the row's element its name: radar products are the
// radar mosaic's, fields without a name are a centre without local tables, the rest
// are the global model's.
int centre_of(const VariableSpec& row) {
    if (row.identity.discipline == 209) return 161;
    if (row.element == "unknown") return 98;
    return 7;
}

// The rows a GRIB2 file can carry. apcp is read from series inputs only.
std::vector<const VariableSpec*> grib_rows() {
    std::vector<const VariableSpec*> rows;
    for (const VariableSpec& row : variable_registry()) {
        if (!row.element.empty() && row.id != "apcp") rows.push_back(&row);
    }
    return rows;
}

std::string spec_line(const VariableSpec& row) {
    const GribIdentity& g = row.identity;
    std::string line = fmt::format("{} {} {} {} {} {}", row.id, centre_of(row), g.discipline,
                                   g.parameter_category, g.parameter_number, g.surface_type);
    if (g.surface_value) {
        const auto scaled = scaled_surface_value(*g.surface_value);
        if (!scaled) throw std::runtime_error(scaled.error());
        line += fmt::format(" {} {}", scaled->scale_factor, scaled->scaled_value);
    } else {
        line += " - -";
    }
    line += fmt::format(" {}", or_dash(g.statistical_processing));
    if (const auto& a = row.aerosol) {
        line +=
            fmt::format(" {} {} {} {} {} {} {}", a->aerosol_type, a->size_interval_type,
                        limit(a->first_size), limit(a->second_size), a->wavelength_interval_type,
                        limit(a->first_wavelength), limit(a->second_wavelength));
    }
    return line;
}

class RegistryFields : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // ctest runs each test in a process of its own, several at once: one folder each.
        dir_ = testing::fixture_dir() / fmt::format("registry_fields.{}", ::getpid());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const auto spec = dir_ / "fields.txt";
        {
            std::ofstream out(spec);
            for (const VariableSpec* row : grib_rows()) out << spec_line(*row) << '\n';
        }
        const std::string command =
            fmt::format("'{}' '{}/tests/fixtures/registry_fields.py' '{}' '{}'", KIV_FIXTURE_PYTHON,
                        KIV_SOURCE_DIR, spec.string(), dir_.string());
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static inline std::filesystem::path dir_;
};

TEST_F(RegistryFields, EachFieldIsFoundAsItsVariableWithTheRowsUnitAndTheFilesTimes) {
    for (const VariableSpec* row : grib_rows()) {
        SCOPED_TRACE(spec_line(*row));
        const auto path = dir_ / fmt::format("{}.grib2", row->id);
        const std::vector<std::string> ids{std::string(row->id)};
        const auto frame = inspect_grib_multi(path, ids, {});
        ASSERT_TRUE(frame) << frame.error().message();
        ASSERT_EQ(frame->size(), 1u);
        const SourceFrame& record = frame->front().second;
        EXPECT_EQ(record.band, 1);
        EXPECT_EQ(record.unit, row->source_unit);
        EXPECT_EQ(record.reference, kRun);
        EXPECT_EQ(record.valid, kRun + 3h);
        EXPECT_EQ(record.lead, 10800);
    }
}

TEST_F(RegistryFields, TwoCopiesOfAFieldAreTwoMatches) {
    for (const VariableSpec* row : grib_rows()) {
        const auto path = dir_ / fmt::format("{}.twice.grib2", row->id);
        const std::vector<std::string> ids{std::string(row->id)};
        const auto frame = inspect_grib_multi(path, ids, {});
        ASSERT_FALSE(frame) << row->id;
        const std::string& message = frame.error().message();
        EXPECT_TRUE(message.starts_with(
            fmt::format("expected exactly one {} band for {} in {:?}, found 2: band 1 (",
                        row->element, row->id, path.string())))
            << message;
        EXPECT_NE(message.find(") and band 2 ("), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace kiv
