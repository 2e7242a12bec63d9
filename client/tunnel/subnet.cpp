/*
 * Parses a subnet text once into an address and a prefix, and both normalising and membership
 * tests use that parse.
 */
#include "client/tunnel/subnet.hpp"

#include "mesh0/base/text.hpp"

#include <fmt/format.h>

namespace qf::client {
namespace {

struct Subnet {
  std::uint32_t addr = 0;
  std::uint32_t prefix = 0;
};

// Records which check failed, so subnet_parse can pick its message; Prefix leaves the switch and
// reaches the last return.
enum class Fault { Format, Address, Prefix };

std::expected<Subnet, Fault> parse(std::string_view text) {
  auto t = mesh0::trim(text);
  auto slash = t.find('/');
  if (slash == std::string_view::npos) return std::unexpected(Fault::Format);
  auto addr = mesh0::ipv4_parse(t.substr(0, slash));
  if (!addr) return std::unexpected(Fault::Address);
  // A prefix above 32 fails.
  auto prefix = mesh0::decimal_parse(t.substr(slash + 1), 32);
  if (!prefix) return std::unexpected(Fault::Prefix);
  return Subnet{*addr, *prefix};
}

}  // namespace

std::expected<std::string, std::string> subnet_parse(std::string_view text) {
  auto s = parse(text);
  if (s) return fmt::format("{}/{}", mesh0::ipv4_text(s->addr), s->prefix);
  switch (s.error()) {
    case Fault::Format: return std::unexpected(fmt::format("网段格式不对:{}", text));
    case Fault::Address: return std::unexpected(fmt::format("网段地址非法:{}", text));
    case Fault::Prefix: break;
  }
  return std::unexpected(fmt::format("前缀长度非法:{}", text));
}

bool subnet_contains_ip(std::string_view subnet, const platform::Ipv4Bytes& address) {
  auto s = parse(subnet);
  if (!s) return false;
  std::uint32_t a = mesh0::ipv4_from_bytes(address.data());
  std::uint32_t mask = s->prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - s->prefix);
  return (a & mask) == (s->addr & mask);
}

}  // namespace qf::client
