// Writes band metadata as GDAL's GRIB driver reports it, one band per file, into the
// directory argv[1]: a variable-picking first byte, then the values of element, short
// name, comment, level, unit, discipline, template number, assembled values, valid,
// reference and forecast time, and the description, one per line.
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string bands[] = {
        std::string(1, '\0') +
            "TMP\n2-HTGL\nTemperature [C]\n\n[C]\n0(Meteorological)\n0\n"
            "0 0 0 255 128 0 0 1 3 103 0 2 255 -127 -2147483647\n1714532400\n1714521600\n"
            "10800\n2[m] HTGL=\"Specified height level above ground\"",
        std::string(1, '\x46') +
            "AOTK\n0-EATM\nAtmosphere Optical Thickness [Numeric]\n\n[Numeric]\n0(Meteorological)\n"
            "48\n20 102 62000 0 6 20 0 0 7 9 545 9 565 0 255 128 0 0 1 3 10 -127 -2147483647 255 "
            "-127 -2147483647\n1714532400\n1714521600\n10800\n0[-] EATM=\"Entire Atmosphere\"",
        std::string(1, '\x2a') +
            "SWELL\n1-RESERVED(241)\nSignificant height of swell waves [m]\n\n[m]\n"
            "10(Oceanographic_Products)\n0\n0 8 0 255 128 0 0 1 3 241 0 1 255 -127 -2147483647\n"
            "1714532400\n\n10800\n1[-] RESERVED(241) (Reserved for local use)",
        std::string(1, '\x90') +
            "TMP\n85000-ISBL\nTemperature at 850 hPa [K]\n850 mb\n\n0\n8\n1 2 x\n1e300\nnan\n"
            "-1e300\n",
    };
    int index = 0;
    for (const std::string& band : bands) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(index++);
        std::ofstream(path, std::ios::binary) << band;
    }
    return 0;
}
