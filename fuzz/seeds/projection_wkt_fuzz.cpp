// Writes projection texts as GDAL reports them for rasters (Lambert conformal
// on a sphere, on an ellipsoid, geographic, another projection), one per file,
// into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    // The raw string delimiter w lets quotes and brackets stand unescaped. The line breaks and
    // indentation are part of the text, so the reader meets whitespace between tokens, as in
    // GDAL's multi-line form. Both standard parallels are 38.5 on a sphere.
    const std::string lambert = R"w(PROJCRS["unnamed",
    BASEGEOGCRS["Coordinate System imported from GRIB file",
        DATUM["unnamed",
            ELLIPSOID["Sphere",6371229,0,
                LENGTHUNIT["metre",1]]],
        PRIMEM["Greenwich",0,
            ANGLEUNIT["degree",0.0174532925199433]]],
    CONVERSION["Lambert Conic Conformal (2SP)",
        METHOD["Lambert Conic Conformal (2SP)",
            ID["EPSG",9802]],
        PARAMETER["Latitude of false origin",38.5,
            ANGLEUNIT["degree",0.0174532925199433]],
        PARAMETER["Longitude of false origin",-97.5,
            ANGLEUNIT["degree",0.0174532925199433]],
        PARAMETER["Latitude of 1st standard parallel",38.5,
            ANGLEUNIT["degree",0.0174532925199433]],
        PARAMETER["Latitude of 2nd standard parallel",38.5,
            ANGLEUNIT["degree",0.0174532925199433]],
        PARAMETER["Easting at false origin",0,
            LENGTHUNIT["metre",1]],
        PARAMETER["Northing at false origin",0,
            LENGTHUNIT["metre",1]]],
    CS[Cartesian,2]])w";
    // The other texts are a one-line southern cone with parallels -33 and -45 and no units, and a
    // WGS 84 ellipsoid Lambert with no parameters. Then come a geographic CRS, a text led by a
    // non-ASCII space, a Mercator projection and the empty text.
    const std::string texts[] = {
        lambert,
        R"w(PROJCRS["x",BASEGEOGCRS["x",DATUM["x",ELLIPSOID["x",6371000,0]]],CONVERSION["Lambert Conic Conformal (2SP)",PARAMETER["Latitude of 1st standard parallel",-33],PARAMETER["Latitude of 2nd standard parallel",-45],PARAMETER["Latitude of false origin",-40],PARAMETER["Longitude of false origin",140]]])w",
        R"w(PROJCRS["x",BASEGEOGCRS["x",DATUM["x",ELLIPSOID["WGS 84",6378137,298.257223563]]],CONVERSION["Lambert Conic Conformal (2SP)"]])w",
        "GEOGCRS[\"WGS 84\",DATUM[\"World Geodetic System 1984\",ELLIPSOID[\"WGS "
        "84\",6378137,298.257223563]]]",
        "\u00a0 GEOGCS[\"WGS 84\"]",
        "PROJCRS[\"WGS 84 / World Mercator\",CONVERSION[\"Mercator (variant A)\"]]",
        "",
    };
    // Files are seed0 to seed6, without extension.
    int index = 0;
    for (const std::string& text : texts) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(index++);
        std::ofstream(path, std::ios::binary) << text;
    }
    return 0;
}
