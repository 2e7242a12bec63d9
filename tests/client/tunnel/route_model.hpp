#pragma once
// Test helpers of the routing code: the simulated host of the main example
// in model mode (Ethernet, index 12, default gateway 192.168.1.1, system DNS
// 192.168.1.1 and 8.8.8.8; the tunnel adapter Quillfern, index 30), the
// route target into it, and a state directory of its own (QFC_HOME).

#include "client/tunnel/company_routes.hpp"
#include "client/tunnel/host_routes.hpp"
#include "tests/support/winsim.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qf::client::route_model {

inline nlohmann::json lan_host() {
  return {{"mode", "model"},
          {"interfaces",
           {{{"index", 12},
             {"alias", "Ethernet"},
             {"metric_v4", 25},
             {"metric_v6", 25},
             {"dns_v4", {"192.168.1.1", "8.8.8.8"}}},
            {{"index", 30}, {"alias", "Quillfern"}, {"metric_v4", 5}, {"metric_v6", 5}}}},
          {"routes",
           {{{"prefix", "0.0.0.0/0"}, {"next_hop", "192.168.1.1"}, {"if_index", 12}, {"metric", 0}},
            {{"prefix", "192.168.1.0/24"}, {"if_index", 12}, {"metric", 0}}}}};
}

inline TunnelRouteTarget target() { return {"Quillfern", "10.77.0.1", 30}; }

// QFC_HOME pointing at a fresh folder for one test.
class StateHome {
 public:
  StateHome() {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("qf-routes-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("QFC_HOME", dir_.c_str(), 1);
  }
  ~StateHome() {
    ::unsetenv("QFC_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file() const { return dir_ / kHostRoutesFile; }
  bool has_file() const { return std::filesystem::exists(std::filesystem::symlink_status(file())); }
  std::string read() const { return read_file(file()); }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void put(std::string_view bytes) const { std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes; }

 private:
  std::filesystem::path dir_;
};

// The journal as "form argv..." lines (PowerShell calls as "form" only).
inline std::vector<std::string> journal_lines(const qf::test::WinSimHost& host) {
  std::vector<std::string> out;
  for (const auto& j : host.journal()) {
    std::string line = j.value("form", std::string());
    if (j.value("tool", std::string()) != "powershell") {
      for (const auto& a : j["argv"]) line += " " + a.get<std::string>();
    } else if (line.starts_with("ps-find-route") || line.starts_with("ps-prefix-count")) {
      // the address or prefix asked about
      const auto script = j["argv"][2].get<std::string>();
      auto q = script.find('\'');
      if (q != std::string::npos) {
        line += " " + script.substr(q + 1, script.find('\'', q + 1) - q - 1);
      } else {
        auto at = script.find("-RemoteIPAddress ") + 17;
        line += " " + script.substr(at, script.find(' ', at) - at);
      }
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace qf::client::route_model
