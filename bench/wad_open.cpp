// SPDX-License-Identifier: MIT
// Opens a container file through kestrix/wad_reader.hpp, as a game does at
// start, and looks up its last package by path. Prints one JSON object: the
// open's wall and CPU seconds (the open checks the container and builds the
// index), the number of packages and the manifest length. Its peak memory is
// taken from outside (/usr/bin/time -v). Built by CMake (target wad_open) and
// run by bench/bench.py --readers-1m.
//   wad_open CONTAINER

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "kestrix/wad_reader.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wad_open CONTAINER\n");
    return 2;
  }
  kestrix::WadReader wad;
  const auto wall = std::chrono::steady_clock::now();
  const std::clock_t cpu = std::clock();
  if (!wad.OpenFile(argv[1])) {
    std::fprintf(stderr, "%s: %s\n", argv[1], wad.Error().c_str());
    return 1;
  }
  const double open_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  const double open_cpu_s = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  const std::size_t count = wad.Entries().size();
  if (count > 0) {
    const std::string last = wad.Entries()[count - 1].path;
    if (wad.Find(last) == kestrix::WadReader::npos) {
      std::fprintf(stderr, "%s: the last package's path is not found\n", argv[1]);
      return 1;
    }
  }
  unsigned char header[12] = {};
  std::ifstream(argv[1], std::ios::binary).read(reinterpret_cast<char*>(header), sizeof header);
  const unsigned long manifest = header[8] | header[9] << 8 | header[10] << 16 | static_cast<unsigned long>(header[11]) << 24;
  std::printf("{\"open_s\": %.4f, \"open_cpu_s\": %.4f, \"packages\": %zu, \"manifest_length\": %lu}\n", open_s,
              open_cpu_s, count, manifest);
  return 0;
}
