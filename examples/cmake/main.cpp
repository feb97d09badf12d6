// SPDX-License-Identifier: MIT
// The example game: opens the container its build packed and prints each
// media file's path and its package's size, reading every package.

#include <kestrix/wad_reader.hpp>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "game.wad";
  kestrix::WadReader wad;
  if (!wad.OpenFile(path)) {
    std::fprintf(stderr, "game: %s: %s\n", path, wad.Error().c_str());
    return 1;
  }
  std::vector<unsigned char> zip;
  for (const kestrix::WadEntry& entry : wad.Entries()) {
    if (!wad.ReadPackage(entry.path, zip)) {
      std::fprintf(stderr, "game: %s: %s\n", entry.path.c_str(), wad.Error().c_str());
      return 1;
    }
    std::printf("%s %zu\n", entry.path.c_str(), zip.size());
  }
  return 0;
}
