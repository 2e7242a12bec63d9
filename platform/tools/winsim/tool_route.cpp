// route: IPv4 routes through the routing table of the host (net.hpp). Like
// the Windows tool it prints its failures on standard output; unlike it, a
// failure exits with status 1.

#include "handlers.hpp"
#include "net.hpp"

namespace winsim {

int route_add(Call& c) {
  auto net = ip4_parse(c.caps[0]);
  auto len = mask_prefix(c.caps[1]);
  auto hop = ip4_parse(c.caps[2]);
  auto index = u32_parse(c.caps[3]);
  std::optional<Addr> next;
  if (addr_text(*hop) != "0.0.0.0") next = hop;
  auto view = net_read(c.host);
  if (!view) {
    c.err = "route: " + view.error() + "\n";
    return 1;
  }
  auto done = net_route_add(c.host, *view, Cidr{*net, *len}, next, *index);
  if (!done) {
    c.out = "The route addition failed: " + done.error() + "\r\n\r\n";
    return 1;
  }
  c.out = " OK!\r\n";
  return 0;
}

int route_delete_host(Call& c) {
  auto ip = ip4_parse(c.caps[0]);
  auto view = net_read(c.host);
  if (!view) {
    c.err = "route: " + view.error() + "\n";
    return 1;
  }
  auto done = net_route_delete(c.host, *view, Cidr{*ip, 32}, std::nullopt);
  if (!done || !*done) {
    c.out = "The route deletion failed: " + (done ? std::string("Element not found.") : done.error()) + "\r\n\r\n";
    return 1;
  }
  c.out = " OK!\r\n";
  return 0;
}

}  // namespace winsim
