// Writes the edge seeds of one fuzz target into a directory: `edge_seeds TARGET DIRECTORY`, with
// TARGET one of request_line, request_dispatch, runtime_spec and state_files (see
// edge_seeds.hpp). scripts/fuzz.sh runs it on every working corpus before fuzzing.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "edge_seeds.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: edge_seeds TARGET DIRECTORY\n");
        return 2;
    }
    const std::string_view target = argv[1];
    const std::string directory = argv[2];
    const std::vector<edge_seeds::Seed> seeds = edge_seeds::seeds(target);
    if (seeds.empty()) {
        std::fprintf(stderr, "edge_seeds: no edge seeds for the target %s\n", argv[1]);
        return 2;
    }
    for (const edge_seeds::Seed& seed : seeds) {
        const std::string path = directory + "/" + seed.file;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << seed.text;
        file.close();
        if (!file) {
            std::fprintf(stderr, "edge_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
