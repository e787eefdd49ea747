#pragma once

// Python entry of the whole build, and the conversion of its arguments that
// the cluster build's entries share.

#include <filesystem>
#include <optional>
#include <vector>

#include "binding/convert.hpp"
#include "encode/driver/convert.hpp"

namespace kiv::binding {

// The text signature and summary, made from the keyword table.
const char* convert_bin_doc();
PyObject* convert_bin(PyObject* args, PyObject* kwargs);

struct BuildArguments {
    std::vector<std::filesystem::path> inputs;
    std::filesystem::path output_dir;
    ConvertOptions options;
};
// convert_bin's arguments as the build takes them, its errors naming `function`.
std::optional<BuildArguments> build_arguments(const char* function, PyObject* args,
                                              PyObject* kwargs);

// Runs a part of the build without the interpreter lock, on values it owns:
// nothing may escape it, since the lock must be taken back first. Returns its
// report, or raises its error.
template <typename Body>
PyObject* run_unlocked(Body&& body) {
    EncodeResult<json::Value> report = std::unexpected(EncodeError(""));
    Py_BEGIN_ALLOW_THREADS try { report = body(); } catch (const std::bad_alloc&) {
        report = std::unexpected(EncodeError("out of memory"));
    } catch (const std::exception& fault) {
        report = std::unexpected(EncodeError(fault.what()));
    } catch (...) {
        report = std::unexpected(EncodeError("unknown internal fault"));
    }
    Py_END_ALLOW_THREADS if (!report) return raise_encode_error(report.error());
    return to_python(*report);
}

}  // namespace kiv::binding
