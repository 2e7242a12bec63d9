#pragma once
// Shared helpers of the compression tests: sample payloads, temp folders and
// a log capture.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mesh0/log.hpp"
#include "tests/support/log_capture.hpp"

namespace qf::mesh0::testing {

using Bytes = std::vector<std::uint8_t>;

// A text-like IPv4-ish packet: header bytes then repetitive HTTP-like text.
inline Bytes text_packet(std::size_t n, unsigned seed = 1) {
  static const std::string words[] = {
      "GET ",     "/api/v1/items",      " HTTP/1.1\r\n", "Host: example.internal\r\n", "Accept: application/json\r\n",
      "{\"id\":", "\"name\":\"item\",", "}\r\n"};
  std::mt19937 rng(seed);
  Bytes out = {0x45, 0x00};
  while (out.size() < n) {
    const std::string& w = words[rng() % 8];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

inline Bytes random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = std::uint8_t(rng());
  return out;
}

// A fresh folder under /tmp, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int n = 0;
    path =
        std::filesystem::temp_directory_path() / ("qf-comp-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path write(const std::string& name, const Bytes& data) const {
    auto p = path / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }
};

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

using qf::test::LogCapture;

}  // namespace qf::mesh0::testing
