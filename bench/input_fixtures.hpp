#pragma once

// The input files of the benchmarks that read real files: the fixtures of the build
// tree and the files the project's Python writes on first use.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kiv::bench {

// Prints `message` and ends the benchmark.
[[noreturn]] inline void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// The standard output of the project's Python run with `arguments` (a shell word list);
// a failure to run ends the benchmark.
inline std::string run_python(const std::string& arguments) {
    const std::string command = "'" KIV_SOURCE_DIR "/.venv/bin/python' " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) fail("cannot run " + command);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (::pclose(pipe) != 0) fail("failed: " + command);
    return out;
}

// The fixture `name` beside the benchmark executable, written by the fixture runner
// when missing.
inline std::filesystem::path fixture_file(const char* argv0, const std::string& name) {
    const auto dir = std::filesystem::absolute(argv0).parent_path() / "fixtures";
    if (!std::filesystem::exists(dir / name))
        run_python("'" KIV_SOURCE_DIR "/tests/fixtures/make_fixtures.py' '" + dir.string() + "'");
    return dir / name;
}

}  // namespace kiv::bench
