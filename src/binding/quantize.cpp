/*
 * Exposes quantize to Python: the three arguments are bound and converted (profile and variable id
 * to strings, values to a float64 array), the codebook for that profile and variable is looked up,
 * and one code per value is written into a new uint8 array of the same length. A failed conversion
 * returns nullptr at once, while codebook and quantize failures go through raise_encode_error.
 */
#include "binding/quantize.hpp"

#include "encode/catalog/codebooks.hpp"

namespace kiv::binding {

const char quantize_doc[] =
    "quantize(profile, variable_id, values)\n--\n\n"
    "Quantize a plane of values, in the variable's stored unit, to one-byte codes\n"
    "with the variable's codebook under the profile (\"quality\", \"balanced\" or\n"
    "\"compact\"). Returns a new uint8 array of the same length.";

PyObject* quantize(PyObject* args, PyObject* kwargs) {
    static constexpr Signature<3> signature{"quantize", {"profile", "variable_id", "values"}, 3};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    auto profile = to_string("profile", (*bound)[0]);
    if (!profile) return nullptr;
    auto variable_id = to_string("variable_id", (*bound)[1]);
    if (!variable_id) return nullptr;
    auto values = to_f64_array("values", (*bound)[2]);
    if (!values) return nullptr;

    auto codebook = kiv::codebook(*profile, *variable_id);
    if (!codebook) return raise_encode_error(codebook.error());
    auto doubles = values->doubles();
    if (!doubles) return nullptr;
    auto result = allocate_u8_array(doubles->size());
    if (!result) return nullptr;
    auto done = codebook->quantize(*doubles, result->codes);
    if (!done) return raise_encode_error(done.error());
    // release hands the new array's reference to the caller.
    return result->array.release();
}

}  // namespace kiv::binding
