/*
 * Turns a client's configured mapped addresses, server device addresses and mapped networks into
 * one ordered IPv4 list without duplicates, or into the text naming the first bad entry.
 * client_maps_check trims each entry and feeds the three lists into one AddrList. Within that
 * AddrList, the set filters repeats while the vector keeps first-seen order. add_net expands each
 * network address by address, after checking its prefix and checking the running total against
 * kMappedAddrLimit.
 */
#include "mesh0/engine/peer_maps.hpp"

#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace qf::mesh0 {
namespace {

// list gives the result order and seen only filters repeats, so both must change together through
// add.
struct AddrList {
  std::vector<std::uint32_t> list;
  std::unordered_set<std::uint32_t> seen;
  void add(std::uint32_t a) {
    if (seen.insert(a).second) list.push_back(a);
  }
};

// Prefix length as an unsigned 8-bit decimal: optional '+', digits only.
bool parse_prefix(std::string_view t, unsigned& out) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so v never passes 255 and cannot wrap; leading zeros pass, so
    // "024" reads as 24.
    if (v > 255) return false;
  }
  out = v;
  return true;
}

std::expected<void, std::string> add_net(std::int64_t node, std::string_view text, AddrList& out) {
  size_t slash = text.find('/');
  unsigned prefix = 0;
  auto base = ipv4_parse(text.substr(0, slash));
  // The npos test is what rejects an address with no prefix, because substr(0, npos) hands the
  // whole text to ipv4_parse.
  if (slash == std::string_view::npos || !base || !parse_prefix(text.substr(slash + 1), prefix))
    return std::unexpected(fmt::format("客户端 {} 的映射网段「{}」不合法", node, text));
  if (prefix < 1 || prefix > 32)
    return std::unexpected(fmt::format("客户端 {} 的映射网段 {} 掩码非法(要 1-32)", node, text));
  std::uint64_t count = std::uint64_t{1} << (32 - prefix);
  // The limit adds the whole network to what is already listed, before repeats are dropped: 4000
  // listed plus a /24 (256) fails even where the two overlap.
  if (out.list.size() + count > kMappedAddrLimit)
    return std::unexpected(
        fmt::format("客户端 {} 的映射地址总数超过上限 {}(踩到的是 {})", node, kMappedAddrLimit, text));
  std::uint32_t net = prefix == 32 ? *base : (*base & ~static_cast<std::uint32_t>(count - 1));
  for (std::uint64_t i = 0; i < count; ++i) out.add(net + static_cast<std::uint32_t>(i));
  return {};
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> client_maps_check(std::int64_t node_id,
                                                                         std::span<const std::string> map_ips,
                                                                         std::span<const std::string> server_ips,
                                                                         std::span<const std::string> map_nets) {
  AddrList out;
  // The order of the three loops fixes the result order; an address in map_ips that a network
  // repeats keeps its map_ips place.
  for (const auto& s : map_ips) {
    auto a = ipv4_parse(trim_ascii(s));
    if (!a)
      return std::unexpected(fmt::format("客户端 {} 的映射地址「{}」不合法:{}", node_id, trim_ascii(s), a.error()));
    out.add(*a);
  }
  for (const auto& s : server_ips) {
    auto a = ipv4_parse(trim_ascii(s));
    if (!a)
      return std::unexpected(fmt::format("节点 {} 的服务端设备地址「{}」不合法:{}", node_id, trim_ascii(s), a.error()));
    out.add(*a);
  }
  for (const auto& s : map_nets) {
    if (auto r = add_net(node_id, trim_ascii(s), out); !r) return std::unexpected(r.error());
  }
  return std::move(out.list);
}

}  // namespace qf::mesh0
