#pragma once
// One accepted command line of a console tool: its argument list with typed
// placeholders, and the handler that acts on it.
//
// Placeholders inside an argument: {ip4} dotted IPv4, {ip6} IPv6 text, {ip}
// either, {u32} unsigned decimal, {mask} contiguous dotted mask, {cidr4} and
// {cidr6} address/prefix, {ifname} interface name, {list32} a list of quoted
// IPv4 /32 prefixes joined by ",", {iplist} a list of quoted addresses
// joined by ",", {name} a host name (ASCII letters, digits, '-', '.', '_'),
// {text} any non-empty text. A value that does not have its type makes
// the whole line unsupported, so that a malformed command fails loudly.

#include "host.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

struct Call {
  std::string_view tool;
  std::string_view form;
  std::vector<std::string> caps;  // placeholder values, in order
  Host& host;
  std::string out;
  std::string err;
};

using Handler = int (*)(Call&);

// What a form may change: nothing, the program's own adapter (allowed in
// every namespace), only the simulated host's own state (scheduled tasks), or
// the network of the host (refused in the machine's own namespace unless
// QF_HOST_NETWORK=1).
enum class Effect { Read, OwnAdapter, HostState, Network };

struct Form {
  std::string_view name;
  std::string_view tool;
  std::vector<std::string_view> argv;
  Effect effect;
  Handler handler;
};

// The placeholder values when `args` is exactly this form, else nothing.
std::optional<std::vector<std::string>> form_match(const Form& form, std::span<const std::string> args);

// The form table.
std::span<const Form> forms();

}  // namespace winsim
