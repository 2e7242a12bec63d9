// netsh stand-in. Accepted, exactly:
//   netsh interface ipv4 set subinterface "<name>" mtu=<n> store=active
//   netsh interface ipv4 set address name="<name>" source=static addr=<a.b.c.d>
//         mask=<m.m.m.m> gateway=none store=active
// The name arrives with its double quotes as part of the argument. Anything
// else exits with status 1 and a message on standard error.

#include "platform/process.hpp"
#include "platform/sockaddr.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qf::platform::process_run;

// Prints the reason after "netsh: " on standard error and returns status 1, so each caller can end
// with `return usage(...)`.
int usage(std::string_view why) {
  std::fprintf(stderr, "netsh: %.*s\n", static_cast<int>(why.size()), why.data());
  return 1;
}

// "\"name\"" -> name, when the name is a usable interface name.
std::optional<std::string> quoted_name(std::string_view arg) {
  // At least one byte must sit between the quotes; "\"\"" (size 2) is refused.
  if (arg.size() < 3 || arg.front() != '"' || arg.back() != '"') return std::nullopt;
  auto name = arg.substr(1, arg.size() - 2);
  // Names longer than 15 bytes are refused, as are the names "." and "..".
  if (name.size() > 15 || name == "." || name == "..") return std::nullopt;
  for (char c : name) {
    // Refuses '/', '"', ':', space and every control byte. Bytes above 0x7f pass, because the
    // unsigned cast makes them greater than ' '.
    if (c == '/' || c == '"' || c == ':' || static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> after(std::string_view arg, std::string_view prefix) {
  // substr clamps a short argument, so it simply fails the comparison instead of throwing.
  if (arg.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(arg.substr(prefix.size()));
}

std::optional<unsigned> decimal(std::string_view s) {
  // At most six digits keeps v below 1,000,000, so the unsigned sum cannot overflow. Leading zeros
  // are accepted: "001500" gives 1500.
  if (s.empty() || s.size() > 6) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Prefix length of a contiguous mask.
std::optional<int> mask_prefix(const qf::platform::Ipv4Bytes& m) {
  std::uint32_t v = std::uint32_t{m[0]} << 24 | std::uint32_t{m[1]} << 16 | std::uint32_t{m[2]} << 8 | m[3];
  int len = 0;
  while (len < 32 && (v & (0x80000000u >> len))) ++len;
  std::uint32_t want = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
  if (v != want) return std::nullopt;
  return len;
}

int run_ip(const std::vector<std::string>& args) {
  // If ip cannot be started, process_run's error text becomes the usage message. A non-zero exit
  // copies ip's standard error and then its output to our standard error.
  auto r = process_run("ip", args);
  if (!r) return usage(r.error());
  if (r->exit_code != 0) {
    std::fputs(r->err.c_str(), stderr);
    std::fputs(r->out.c_str(), stderr);
    return 1;
  }
  return 0;
}

int set_mtu(const std::vector<std::string_view>& a) {
  // main has checked there are exactly 7 arguments, so a[4] is the quoted name and a[5] the mtu=
  // argument.
  auto name = quoted_name(a[4]);
  auto mtu_text = after(a[5], "mtu=");
  auto mtu = mtu_text ? decimal(*mtu_text) : std::nullopt;
  if (!name) return usage("interface name must be given in double quotes");
  // decimal allows up to 999999, so 0 and anything above 65535 are refused here. mtu=1400 runs "ip
  // link set dev <name> mtu 1400".
  if (!mtu || *mtu == 0 || *mtu > 65535) return usage("mtu= needs a decimal value 1..65535");
  return run_ip({"link", "set", "dev", *name, "mtu", std::to_string(*mtu)});
}

int set_address(const std::vector<std::string_view>& a) {
  auto name_arg = after(a[4], "name=");
  auto name = name_arg ? quoted_name(*name_arg) : std::nullopt;
  // main has already fixed a[5], a[8] and a[9]; only the name, address and mask vary.
  if (!name) return usage("name= must give the interface name in double quotes");
  auto addr_text = after(a[6], "addr=");
  auto mask_text = after(a[7], "mask=");
  auto addr = addr_text ? qf::platform::ipv4_parse(*addr_text) : std::nullopt;
  auto mask = mask_text ? qf::platform::ipv4_parse(*mask_text) : std::nullopt;
  if (!addr) return usage("addr= needs a dotted IPv4 address");
  auto prefix = mask ? mask_prefix(*mask) : std::nullopt;
  if (!prefix) return usage("mask= needs a contiguous dotted IPv4 mask");
  // A static address replaces whatever IPv4 addresses the interface had.
  if (int rc = run_ip({"-4", "addr", "flush", "dev", *name}); rc != 0) return rc;
  auto cidr = qf::platform::ipv4_to_string(*addr) + "/" + std::to_string(*prefix);
  return run_ip({"addr", "add", cidr, "dev", *name});
}

// Compares the argument at each given index with its fixed text. Every index must be in range,
// which main ensures through its size checks.
bool fixed(const std::vector<std::string_view>& a,
           std::initializer_list<std::pair<std::size_t, std::string_view>> want) {
  for (auto [i, text] : want) {
    if (a[i] != text) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips argv[0]. The views point into argv, which lives for the whole run.
  std::vector<std::string_view> a(argv + 1, argv + argc);
  // The size check covers indices 0 to 2 here and a[3] in the tests below.
  bool head = a.size() >= 4 && fixed(a, {{0, "interface"}, {1, "ipv4"}, {2, "set"}});
  // The exact count picks the form: 7 for subinterface and 10 for address, which guarantees
  // indices 5 to 9 exist.
  if (head && a.size() == 7 && a[3] == "subinterface" && a[6] == "store=active") return set_mtu(a);
  if (head && a.size() == 10 && a[3] == "address" &&
      fixed(a, {{5, "source=static"}, {8, "gateway=none"}, {9, "store=active"}})) {
    return set_address(a);
  }
  std::string line;
  // The unsupported arguments are echoed joined by spaces, with a trailing space.
  for (auto s : a) line += std::string(s) + " ";
  return usage("unsupported command: " + line);
}
