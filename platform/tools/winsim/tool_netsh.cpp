// netsh: adapter settings act on the Linux interface of that name in every
// namespace (it is the program's own adapter); IPv6 routes go through the
// routing table of the host (net.hpp).

#include "handlers.hpp"
#include "net.hpp"
#include "platform/process.hpp"

namespace winsim {
namespace {

int run_ip(Call& c, const std::vector<std::string>& args) {
  auto r = qf::platform::process_run("ip", args);
  if (!r) {
    c.err += "netsh: " + r.error() + "\n";
    return 1;
  }
  if (r->exit_code != 0) {
    c.err += r->err + r->out;
    return 1;
  }
  return 0;
}

}  // namespace

int netsh_set_mtu(Call& c) {
  auto mtu = u32_parse(c.caps[1]);
  if (!mtu || *mtu == 0 || *mtu > 65535) {
    c.err = "netsh: mtu= needs a decimal value 1..65535\n";
    return 1;
  }
  return run_ip(c, {"link", "set", "dev", c.caps[0], "mtu", std::to_string(*mtu)});
}

int netsh_set_address(Call& c) {
  auto prefix = mask_prefix(c.caps[2]);
  // A static address replaces whatever IPv4 addresses the interface had.
  if (int rc = run_ip(c, {"-4", "addr", "flush", "dev", c.caps[0]}); rc != 0) return rc;
  return run_ip(c, {"addr", "add", c.caps[1] + "/" + std::to_string(prefix.value_or(32)), "dev", c.caps[0]});
}

int netsh_add_route6(Call& c) {
  auto prefix = cidr_parse(c.caps[0]);
  auto index = u32_parse(c.caps[1]);
  std::optional<Addr> hop;
  if (c.caps.size() > 2) {
    hop = ip6_parse(c.caps[2]);
    if (hop && addr_text(*hop) == "::") hop.reset();
  }
  auto view = net_read(c.host);
  if (!view) {
    c.err = "netsh: " + view.error() + "\n";
    return 1;
  }
  auto done = net_route_add(c.host, *view, *prefix, hop, *index);
  if (!done) {
    c.out = done.error() + "\r\n\r\n";
    return 1;
  }
  c.out = "Ok.\r\n\r\n";
  return 0;
}

int netsh_delete_route6(Call& c) {
  auto prefix = cidr_parse(c.caps[0]);
  auto index = u32_parse(c.caps[1]);
  auto view = net_read(c.host);
  if (!view) {
    c.err = "netsh: " + view.error() + "\n";
    return 1;
  }
  auto done = net_route_delete(c.host, *view, *prefix, index);
  if (!done || !*done) {
    c.out = (done ? std::string("Element not found.") : done.error()) + "\r\n\r\n";
    return 1;
  }
  c.out = "Ok.\r\n\r\n";
  return 0;
}

}  // namespace winsim
