/*
 * Turns the Python arguments of write_store into a StoreRequest and runs the native store writer
 * with the interpreter lock released. The metadata text is parsed as JSON first. Then every code
 * plane is copied into OwnedCodes, whose request variables hold spans over those copies, so the
 * write touches nothing Python owns once the lock is dropped. Tile, path and the optional delta,
 * series, block and workers follow, and block is read only when series is true. write_unlocked
 * turns any exception into an EncodeError, and the JSON report it returns becomes the Python
 * result.
 */
#include "binding/write_store.hpp"

#include "encode/output/store_request.hpp"
#include "format/json_parse.hpp"

namespace kiv::binding {

const char write_store_doc[] =
    "write_store(metadata_json, variables, tile, path, *, delta=False, series=False, block=None, "
    "workers=None)\n--\n\n"
    "Write one bundle's Zarr v3 store straight from its codes.";

namespace {

// The planes are copied so that the write can run without the interpreter lock;
// the request's variables borrow them.
struct OwnedCodes {
    // Backing storage for every plane of every variable, in argument order; spans into it are
    // taken only after it has stopped growing.
    std::vector<std::vector<std::uint8_t>> planes;
    StoreRequest request;
};

// Reads a two-item sequence as (width, height), each converted to uint32; a failure names the
// item, such as "tile[1]" for a bad height.
std::optional<CellSize> to_cell_size(std::string_view name, PyObject* object) {
    auto items = to_items(name, object, 2);
    if (!items) return std::nullopt;
    auto width = to_int<std::uint32_t>(fmt::format("{}[0]", name), (*items)[0].get());
    if (!width) return std::nullopt;
    auto height = to_int<std::uint32_t>(fmt::format("{}[1]", name), (*items)[1].get());
    if (!height) return std::nullopt;
    return CellSize{*width, *height};
}

// (id, previous, planes) tuples; every plane's bytes are copied.
bool copy_variables(PyObject* object, OwnedCodes& owned) {
    auto variables = to_items("variables", object);
    if (!variables) return false;
    std::vector<std::pair<std::size_t, std::size_t>>
        ranges;  // planes of each variable in owned.planes
    for (std::size_t v = 0; v < variables->size(); ++v) {
        const std::string name = fmt::format("variables[{}]", v);
        auto fields = to_items(name, (*variables)[v].get(), 3);
        if (!fields) return false;
        auto id = to_string(name + "[0]", (*fields)[0].get());
        if (!id) return false;
        auto previous = to_bool(name + "[1]", (*fields)[1].get());
        if (!previous) return false;
        auto planes = to_items(name + "[2]", (*fields)[2].get());
        if (!planes) return false;
        // Index in owned.planes of this variable's first plane. Together with the size after the
        // inner loop, it gives the half-open range of the variable's planes, e.g. (3, 5) for a
        // variable with two planes after three earlier ones.
        const std::size_t first = owned.planes.size();
        for (std::size_t f = 0; f < planes->size(); ++f) {
            auto array = to_u8_array(fmt::format("{}[2][{}]", name, f), (*planes)[f].get());
            if (!array) return false;
            auto bytes = array->bytes();
            if (!bytes) return false;
            owned.planes.emplace_back(bytes->begin(), bytes->end());
        }
        ranges.emplace_back(first, owned.planes.size());
        // The planes list starts empty here and is filled below, once owned.planes can no longer
        // reallocate.
        owned.request.codes.variables.push_back({std::move(*id), {}, *previous});
    }
    // Spans are taken once every copy is in place (the vector no longer grows).
    for (std::size_t v = 0; v < ranges.size(); ++v)
        for (std::size_t p = ranges[v].first; p < ranges[v].second; ++p)
            owned.request.codes.variables[v].planes.emplace_back(owned.planes[p]);
    return true;
}

// The whole native write, run without the interpreter lock: nothing may
// escape it, since the lock must be taken back before any exception travels.
EncodeResult<json::Value> write_unlocked(StoreRequest request) noexcept {
    // Any exception from the writer becomes an EncodeError carrying its what() text, so the caller
    // can raise it after retaking the lock.
    try {
        return write_requested_store(std::move(request));
    } catch (const std::exception& fault) {
        return std::unexpected(EncodeError(fault.what()));
    } catch (...) {
        return std::unexpected(EncodeError("unknown internal fault"));
    }
}

}  // namespace

PyObject* write_store(PyObject* args, PyObject* kwargs) {
    static constexpr Signature<8> signature{
        "write_store",
        {"metadata_json", "variables", "tile", "path", "delta", "series", "block", "workers"},
        4,
        4};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    auto metadata_text = to_string("metadata_json", (*bound)[0]);
    if (!metadata_text) return nullptr;
    OwnedCodes owned;
    // The metadata is parsed before any plane is copied, so malformed JSON fails without copying
    // the codes.
    auto metadata = json::parse(*metadata_text);
    if (!metadata)
        return raise_encode_error(
            EncodeError(fmt::format("metadata is not JSON: {}", metadata.error())));
    owned.request.codes.metadata = std::move(*metadata);
    if (!copy_variables((*bound)[1], owned)) return nullptr;
    auto tile = to_cell_size("tile", (*bound)[2]);
    if (!tile) return nullptr;
    owned.request.codes.tile = *tile;
    auto path = to_path("path", (*bound)[3]);
    if (!path) return nullptr;
    owned.request.path = std::move(*path);
    // A null slot means the argument was not passed, and the request keeps its own default.
    if ((*bound)[4] != nullptr) {
        auto value = to_bool("delta", (*bound)[4]);
        if (!value) return nullptr;
        owned.request.delta = *value;
    }
    if ((*bound)[5] != nullptr) {
        auto value = to_bool("series", (*bound)[5]);
        if (!value) return nullptr;
        owned.request.series = *value;
    }
    // A tiled store has no block, so only a series store reads the argument.
    if (owned.request.series && !is_absent((*bound)[6])) {
        owned.request.block = to_cell_size("block", (*bound)[6]);
        if (!owned.request.block) return nullptr;
    }
    // When present, workers must convert to size_t; otherwise the request's default stands.
    if (!is_absent((*bound)[7])) {
        auto value = to_int<std::size_t>("workers", (*bound)[7]);
        if (!value) return nullptr;
        owned.request.workers = *value;
    }

    // Declared before Py_BEGIN_ALLOW_THREADS because that macro pair opens and closes a block, so
    // a variable declared inside would not outlive it. The call below always overwrites this
    // value.
    EncodeResult<json::Value> report = std::unexpected(EncodeError(""));
    // owned stays alive until the function returns, so the planes the moved request borrows remain
    // valid for the whole write.
    Py_BEGIN_ALLOW_THREADS report = write_unlocked(std::move(owned.request));
    // The lock is taken back before raise_encode_error or to_python runs, since both create Python
    // objects.
    Py_END_ALLOW_THREADS if (!report) return raise_encode_error(report.error());
    return to_python(*report);
}

}  // namespace kiv::binding
