// Writes epochs, time coordinates and fill values as NetCDF series carry them,
// one per file, into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const char* texts[] = {
        "2024-01-01T00:00:00Z",
        "2024-01-01T00:00:00+00:00",
        "2024-02-29T23:59:59.999999999-12:30",
        "2024-01-01T00:00:00",
        "2024-01-01T00:00:00.5",
        "1677-09-21T00:12:44Z",
        "2262-04-11T23:47:16Z",
        "0",
        "1.5",
        "-2.25e3",
        "nan",
        "1e300",
        "9223372036.854775807",
        " 30 ",
        "-nan",
    };
    int index = 0;
    for (const char* text : texts) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(index++);
        std::ofstream(path, std::ios::binary) << text;
    }
    return 0;
}
