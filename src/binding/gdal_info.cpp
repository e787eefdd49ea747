/*
 * Python entry for one GDAL dataset's report: binds a single required argument, converts it with
 * to_path (str or os.PathLike), asks the core for the report and returns it as Python objects,
 * raising the core's EncodeError as RuntimeError.
 */
#include "binding/gdal_info.hpp"

#include "encode/input/gdal_report.hpp"

namespace kiv::binding {

const char gdal_info_doc[] =
    "gdal_info(name)\n--\n\n"
    "The information report of the GDAL dataset `name` (a path or a connection string\n"
    "such as NETCDF:\"file.nc\":variable) as a dict: size, geoTransform,\n"
    "coordinateSystem, metadata and bands, the keys of GDAL's own JSON report.";

PyObject* gdal_info(PyObject* args, PyObject* kwargs) {
    static constexpr Signature<1> signature{"gdal_info", {"name"}, 1};
    auto bound = bind(signature, args, kwargs);
    if (!bound) return nullptr;
    auto name = to_path("name", (*bound)[0]);
    if (!name) return nullptr;
    auto report = kiv::gdal_info(*name);
    if (!report) return raise_encode_error(report.error());
    return to_python(*report);
}

}  // namespace kiv::binding
