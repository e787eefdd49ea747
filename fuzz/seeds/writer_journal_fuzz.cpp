// Writes a few publication journals, one per file, into the directory argv[1].
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    // Each journal is a magic field, a version, a state, then entry and file records, and finally
    // "end". The seeds cover a prepared journal with no records, a prepared one with a file, and a
    // committed one with two entries and two files.
    const std::vector<std::vector<std::string>> journals = {
        {"kiv-publication", "1", "prepared", "end"},
        {"kiv-publication", "1", "prepared", "file", "/srv/m.json", "/srv/.m.json.0123abcd.tmp",
         "0", "0", "end"},
        {"kiv-publication",
         "1",
         "committed",
         "entry",
         "tmp2m.kiv",
         "2049",
         "131074",
         "entry",
         "tmp2m.zarr",
         "2049",
         "131075",
         "file",
         "/srv/runs/manifest.json",
         "/srv/runs/.manifest.json.89abcdef.tmp",
         "2049",
         "7",
         "file",
         "/srv/latest.json",
         "/srv/.latest.json.00ff00ff.tmp",
         "2049",
         "8",
         "end"},
    };
    int index = 0;
    for (const auto& fields : journals) {
        std::string bytes;
        // Each field, including "end", is followed by a NUL byte, so a field may hold spaces or
        // line breaks.
        for (const std::string& field : fields) bytes += field + '\0';
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(index++), std::ios::binary)
            << bytes;
    }
    return 0;
}
