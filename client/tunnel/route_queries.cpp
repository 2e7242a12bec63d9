/*
 * Asks PowerShell about the routing table and parses what it prints through the *_read functions,
 * which stand apart from the queries so that fixed text can test them. No output, or text that
 * does not parse, becomes nullopt or false.
 */
#include "client/tunnel/route_queries.hpp"

#include "client/tunnel/console_output.hpp"
#include "client/tunnel/powershell_query.hpp"
#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace qf::client {
namespace {

constexpr std::string_view kDefaultV4 =
    "Get-NetRoute -DestinationPrefix 0.0.0.0/0 -AddressFamily IPv4 | Sort-Object { $_.RouteMetric + "
    "$_.InterfaceMetric } | Select-Object -First 1 | ForEach-Object { \"$($_.NextHop) $($_.ifIndex)\" }";
constexpr std::string_view kDefaultV6 =
    "Get-NetRoute -DestinationPrefix ::/0 -AddressFamily IPv6 | Sort-Object { $_.RouteMetric + "
    "$_.InterfaceMetric } | Select-Object -First 1 | ForEach-Object { \"$($_.NextHop) $($_.ifIndex)\" }";

// Sorted and deduplicated, so the prefix list and the count compared with it each count an address
// once.
std::vector<std::string> distinct_texts(std::span<const platform::Ipv4Bytes> addresses) {
  std::vector<std::string> texts;
  for (const auto& a : addresses) texts.push_back(ip_addr_text(a));
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

}  // namespace

std::optional<DefaultGateway> default_gateway_v4_read(std::string_view output) {
  auto tokens = split_white(output);
  if (tokens.size() < 2) return std::nullopt;
  // The interface index must be decimal and fit in 32 bits; any tokens after the second are
  // ignored.
  if (!mesh0::is_ipv4_text(tokens[0]) || !mesh0::decimal_parse(tokens[1], 0xffffffffu)) return std::nullopt;
  return DefaultGateway{tokens[0] == "0.0.0.0" ? std::string{} : std::string(tokens[0]), std::string(tokens[1])};
}

std::optional<DefaultGateway> default_gateway_v6_read(std::string_view output) {
  auto tokens = split_white(output);
  if (tokens.size() < 2) return std::nullopt;
  return DefaultGateway{std::string(tokens[0]), std::string(tokens[1])};
}

std::optional<RouteLookup> route_lookup_read(std::string_view output) {
  auto text = mesh0::trim(output);
  auto bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return RouteLookup{std::string(mesh0::trim(text.substr(bar + 1))), mesh0::trim(text.substr(0, bar)) != "0.0.0.0/0"};
}

std::optional<std::uint32_t> count_read(std::string_view output) {
  return mesh0::decimal_parse(mesh0::trim(output), 0xffffffffu);
}

std::string route_lookup_script(const IpAddr& address) {
  // Takes the second object Find-NetRoute returns. The doubled braces are fmt escapes that print
  // single braces.
  return fmt::format(
      "$r = (Find-NetRoute -RemoteIPAddress {} -ErrorAction SilentlyContinue)[1]; if ($r) {{ "
      "\"$($r.DestinationPrefix)|$($r.InterfaceAlias)\" }}",
      ip_addr_text(address));
}

std::string host_routes_missing_script(std::span<const platform::Ipv4Bytes> addresses) {
  std::string list;
  for (const auto& t : distinct_texts(addresses)) list += (list.empty() ? "'" : ",'") + t + "/32'";
  return fmt::format(
      "(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix {} -ErrorAction SilentlyContinue | Select-Object "
      "-ExpandProperty DestinationPrefix -Unique | Measure-Object).Count",
      list);
}

std::optional<DefaultGateway> default_gateway_v4() {
  auto out = powershell_query(kDefaultV4);
  return out ? default_gateway_v4_read(*out) : std::nullopt;
}

std::optional<DefaultGateway> default_gateway_v6() {
  auto out = powershell_query(kDefaultV6);
  return out ? default_gateway_v6_read(*out) : std::nullopt;
}

std::optional<RouteLookup> route_lookup(const IpAddr& address) {
  auto out = powershell_query(route_lookup_script(address));
  return out ? route_lookup_read(*out) : std::nullopt;
}

bool host_routes_missing(std::span<const platform::Ipv4Bytes> addresses) {
  if (addresses.empty()) return false;
  auto out = powershell_query(host_routes_missing_script(addresses));
  auto present = out ? count_read(*out) : std::nullopt;
  // -Unique counts a prefix present on several interfaces once. For example, three addresses with
  // two distinct texts and a printed count of 1 mean one route is missing; an unreadable count
  // answers false.
  return present && *present < distinct_texts(addresses).size();
}

}  // namespace qf::client
