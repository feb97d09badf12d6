// SPDX-License-Identifier: MIT
// Looks up every package of a container of 200,000 by its path through
// kestrix/wad_reader.hpp, in random order, as a game that loads each asset
// by name would. Prints the time to open the container (which builds the
// index) and the time for all look-ups, each as wall and as CPU time (the
// latter tells more on a busy machine). Built and run by bench/readers.py.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "kestrix/wad_reader.hpp"

namespace {

constexpr std::size_t kPackages = 200000;

struct Stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  double WallSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  double CpuSeconds() const { return static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

// A container of `paths.size()` packages of 4 bytes each, laid out as the
// writer would: "path,package.<i>,4,<offset>", scrambled with 0x5A.
std::string Container(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    text += (i == 0 ? "" : ",") + paths[i] + ",package." + std::to_string(i) + ",4," + std::to_string(4 * i);
  }
  text += std::string((4 - text.size() % 4) % 4, ' ');
  std::string bytes = "KVQ!";
  bytes += std::string("\x05\x0D\x06\x04", 4);
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((text.size() >> shift) & 0xFF);
  for (const char c : text) bytes += static_cast<char>(static_cast<unsigned char>(c) + 0x5A);
  return bytes + std::string(4 * paths.size(), 'P');
}

}  // namespace

int main() {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kPackages; ++i) {
    paths.push_back("levels/world" + std::to_string(i % 37) + "/sprites/tile" + std::to_string(i) + ".png");
  }
  const std::string bytes = Container(paths);
  std::shuffle(paths.begin(), paths.end(), std::mt19937(42));

  kestrix::WadReader wad;
  const Stopwatch opening;
  if (!wad.OpenMemory(bytes.data(), bytes.size())) {
    std::fprintf(stderr, "%s\n", wad.Error().c_str());
    return 1;
  }
  const double open_wall = opening.WallSeconds();
  const double open_cpu = opening.CpuSeconds();

  const Stopwatch looking;
  std::size_t found = 0;
  for (const std::string& path : paths) found += wad.Find(path) != kestrix::WadReader::npos;
  const double lookup_wall = looking.WallSeconds();
  const double lookup_cpu = looking.CpuSeconds();
  if (found != kPackages) {
    std::fprintf(stderr, "found %zu of %zu\n", found, kPackages);
    return 1;
  }
  std::printf("packages %zu\nopen_wall_s %.4f\nopen_cpu_s %.4f\nlookups_wall_s %.4f\nlookups_cpu_s %.4f\n",
              kPackages, open_wall, open_cpu, lookup_wall, lookup_cpu);
  return 0;
}
