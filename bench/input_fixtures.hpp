#pragma once

// The input fixtures of the build tree, for the benchmarks that read real files.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kiv::bench {

// The fixture `name` beside the benchmark executable, written by the fixture runner
// when missing.
inline std::filesystem::path fixture_file(const char* argv0, const std::string& name) {
    const auto dir = std::filesystem::absolute(argv0).parent_path() / "fixtures";
    if (!std::filesystem::exists(dir / name)) {
        const std::string command =
            std::string("'" KIV_SOURCE_DIR "/.venv/bin/python' '" KIV_SOURCE_DIR
                        "/tests/fixtures/make_fixtures.py' '") +
            dir.string() + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "cannot write the input fixtures: %s\n", command.c_str());
            std::exit(1);
        }
    }
    return dir / name;
}

}  // namespace kiv::bench
