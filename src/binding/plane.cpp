/*
 * Python entries over one byte plane and its codes. Each one binds its arguments, converts them
 * one by one with errors that name the argument, checks the array's layout, makes one core call
 * and wraps the result. PlaneArguments carries the borrowed codes array with its width and height;
 * read() checks contiguity first, then that the codes form a width x height plane, raising the
 * core's message as ValueError. Residual and decimation results are written straight into a newly
 * allocated NumPy array, which passes to Python through release().
 */
#include "binding/plane.hpp"

#include "encode/model/plane.hpp"
#include "encode/output/poster.hpp"

namespace kiv::binding {

namespace {

// The (codes, width, height) arguments the plane functions share.
struct PlaneArguments {
    // Borrows the caller's array, so a PlaneArguments must not outlive the call's arguments.
    ArrayView codes;
    std::uint32_t width;
    std::uint32_t height;

    // The codes as a width x height plane: TypeError when the array is not
    // contiguous, ValueError when it holds fewer codes.
    std::optional<PlaneView> read() const {
        auto bytes = codes.bytes();
        if (!bytes) return std::nullopt;
        auto plane = PlaneView::of(*bytes, width, height);
        if (!plane) {
            raise_value_error(plane.error());
            return std::nullopt;
        }
        return *plane;
    }
};

// Converts in the order codes, width, height and stops at the first failure. Width and height must
// fit uint32: -1 or 4294967296 raises OverflowError.
std::optional<PlaneArguments> to_plane_arguments(PyObject* codes, PyObject* width,
                                                 PyObject* height) {
    auto array = to_u8_array("codes", codes);
    if (!array) return std::nullopt;
    auto columns = to_int<std::uint32_t>("width", width);
    if (!columns) return std::nullopt;
    auto rows = to_int<std::uint32_t>("height", height);
    if (!rows) return std::nullopt;
    return PlaneArguments{*array, *columns, *rows};
}

}  // namespace

const char encode_poster_doc[] =
    "encode_poster(codes, width, height)\n--\n\n"
    "Encode the poster of a plane: every second row and column, rows stored as\n"
    "differences from the row above, as one zlib stream. Returns (payload,\n"
    "poster_width, poster_height).";

PyObject* encode_poster(PyObject* args, PyObject* kwargs) {
    static constexpr Signature<3> signature{"encode_poster", {"codes", "width", "height"}, 3};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    auto arguments = to_plane_arguments((*bound)[0], (*bound)[1], (*bound)[2]);
    if (!arguments) return nullptr;
    auto plane = arguments->read();
    if (!plane) return nullptr;

    // The grid only shapes the poster grid, which Python does not receive.
    auto poster = kiv::encode_poster(*plane);
    if (!poster) return raise_encode_error(poster.error());
    // The Ref drops its own reference on return; the "O" format of Py_BuildValue takes another, so
    // the tuple keeps the payload alive. A null tuple from Py_BuildValue passes on its error.
    Ref payload(new_bytes(poster->payload));
    if (!payload) return nullptr;
    return Py_BuildValue("(OKK)", payload.get(),
                         static_cast<unsigned long long>(poster->grid.width),
                         static_cast<unsigned long long>(poster->grid.height));
}

const char encode_residual_doc[] =
    "encode_residual(current, base)\n--\n\n"
    "The one-byte residual (current - base) mod 256 of two planes of equal length.";

PyObject* encode_residual(PyObject* args, PyObject* kwargs) {
    static constexpr Signature<2> signature{"encode_residual", {"current", "base"}, 2};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    auto current = to_u8_array("current", (*bound)[0]);
    if (!current) return nullptr;
    auto base = to_u8_array("base", (*bound)[1]);
    if (!base) return nullptr;

    // Both arrays are checked for layout before anything is allocated.
    auto current_bytes = current->bytes();
    if (!current_bytes) return nullptr;
    auto base_bytes = base->bytes();
    if (!base_bytes) return nullptr;
    // The result is sized from current alone; a failure in residual is raised as RuntimeError, and
    // the unused array is freed by its Ref.
    auto result = allocate_u8_array(current_bytes->size());
    if (!result) return nullptr;
    auto done = residual(*current_bytes, *base_bytes, result->codes);
    if (!done) return raise_encode_error(done.error());
    // Hands the new reference to Python; without release() the Ref would free the array on return.
    return result->array.release();
}

const char decimate_doc[] =
    "decimate(codes, width, height, factor=2)\n--\n\n"
    "Rows and columns 0, factor, 2 factor, ... of a width x height plane.";

PyObject* decimate(PyObject* args, PyObject* kwargs) {
    static constexpr Signature<4> signature{"decimate", {"codes", "width", "height", "factor"}, 3};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    auto arguments = to_plane_arguments((*bound)[0], (*bound)[1], (*bound)[2]);
    if (!arguments) return nullptr;
    // An omitted factor becomes 2, but None is not treated as absent here: factor=None goes to
    // to_int and is refused.
    auto factor =
        (*bound)[3] != nullptr ? to_int<std::uint32_t>("factor", (*bound)[3]) : std::uint32_t{2};
    if (!factor) return nullptr;

    // The factor is validated before the plane is read, so a zero factor raises ValueError even
    // when the codes array is not contiguous.
    auto positive = decimation_factor(*factor);
    if (!positive) return raise_value_error(positive.error());
    auto plane = arguments->read();
    if (!plane) return nullptr;
    // Following the docstring, a 5 x 3 plane with factor 2 keeps columns 0, 2, 4 and rows 0, 2, so
    // the output holds 6 codes.
    auto result = allocate_u8_array(decimated_length(plane->width(), plane->height(), *positive));
    if (!result) return nullptr;
    kiv::decimate(*plane, *positive, result->codes);
    return result->array.release();
}

}  // namespace kiv::binding
