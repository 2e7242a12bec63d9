/*
 * Reads kernel packet counters by running commands in a namespace and parsing their text or JSON
 * output, or by reading a global proc file directly. Each reader returns 0 when its source is
 * absent or cannot be parsed.
 */
#include "tests/support/kernel_counters.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace qf::test {

std::uint64_t snmp_counter(const NetNs& ns, const std::string& proto, const std::string& name) {
  std::istringstream in(ns.exec_out("cat /proc/net/snmp"));
  std::string names, values, line;
  // /proc/net/snmp gives each protocol two lines with the same prefix: column names first, then
  // values. The first match is kept as names and the last as values.
  while (std::getline(in, line)) {
    if (!line.starts_with(proto + ":")) continue;
    if (names.empty()) names = line;
    else values = line;
  }
  std::istringstream n(names), v(values);
  std::string key, value;
  // Names and values are paired by position; the leading "Udp:" token pairs with itself and
  // matches no column name.
  while (n >> key && v >> value)
    if (key == name) return std::strtoull(value.c_str(), nullptr, 10);
  return 0;
}

std::uint64_t nft_packets(const NetNs& ns, const std::string& table, const std::string& counter) {
  auto j =
      nlohmann::json::parse(ns.exec_out(fmt::format("nft -j list counter inet {} {}", table, counter)), nullptr, false);
  if (!j.is_object() || !j["nftables"].is_array()) return 0;
  for (const auto& item : j["nftables"])
    if (item.contains("counter")) return item["counter"].value("packets", std::uint64_t{0});
  return 0;
}

std::uint64_t link_dropped(const NetNs& ns, const std::string& dev) {
  auto j = nlohmann::json::parse(ns.exec_out(fmt::format("ip -j -s link show dev {}", dev)), nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].contains("stats64")) return 0;
  const nlohmann::json none = nlohmann::json::object();
  const auto& s = j[0]["stats64"];
  // A missing rx or tx object reads as the empty object, so its dropped count is 0.
  return s.value("rx", none).value("dropped", std::uint64_t{0}) +
         s.value("tx", none).value("dropped", std::uint64_t{0});
}

std::uint64_t backlog_dropped() {
  std::ifstream f("/proc/net/softnet_stat");
  std::string line;
  std::uint64_t sum = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string processed, dropped;
    // Each line is one CPU with hexadecimal fields, and the second field is the drop count, e.g.
    // "00000a3f 0000001c" adds 28.
    if (in >> processed >> dropped) sum += std::stoull(dropped, nullptr, 16);
  }
  return sum;
}

}  // namespace qf::test
