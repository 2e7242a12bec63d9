/*
 * Turns the controller's connect parameters into the node configuration text and stores it in the
 * state directory. client_toml_render builds the text line by line with no I/O, passing every
 * reply-supplied string through toml_quote, and client_toml_write then stores that text whole. The
 * caller has to render first and hand the result to the write.
 */
#include "client/ops/client_toml.hpp"

#include "client/files/private_file.hpp"
#include "client/files/state_dir.hpp"
#include "mesh0/base/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qf::client {
namespace {

constexpr std::string_view kInterfaceName = "Quillfern";

bool blank(std::string_view s) { return mesh0::trim(s).empty(); }

// "v4" or "v6" as the reply asks, else "v6" for a gateway reachable only over
// IPv6, else none.
std::string dial_family(const ConnectParams& p) {
  // Only the exact trimmed words "v4" and "v6" are honoured; any other requested value falls
  // through to the endpoint check.
  std::string_view asked = mesh0::trim(p.dial_family);
  if (asked == "v4" || asked == "v6") return std::string(asked);
  // A gateway with a blank IPv4 endpoint and a non-blank IPv6 one gets "v6"; with both set, or
  // both blank, no family is written.
  if (blank(p.gateway.endpoint) && !blank(p.gateway.endpoint_v6)) return "v6";
  return {};
}

}  // namespace

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if ((u < 0x20 && c != '\t') || u == 0x7F) out += fmt::format("\\u{:04X}", u);
        else out += c;
    }
  }
  return out + "\"";
}

std::string client_toml_render(const ConnectParams& p, std::string_view key_path) {
  const auto& gw = p.gateway;
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(kClientTomlHeader);
  line("schema_version = 1");
  line(fmt::format("node_id = {}", p.wire_node_id));
  line("role = \"client\"");
  line("");
  line("[underlay]");
  line("kind = \"mesh0\"");
  // Only the exact value "quic" produces an obfs line; any other value writes none.
  if (p.obfs == "quic") line("obfs = \"quic\"");
  line(fmt::format("interface = \"{}\"", kInterfaceName));
  line("listen_port = 0");
  line(fmt::format("vtep_ip = {}", toml_quote(p.tunnel_ip)));
  line(fmt::format("vtep_prefix_len = {}", p.vtep_prefix_len));
  // The MTU is held to the range 1200 to 9000, so 1500 stays 1500 and 100 becomes 1200.
  line(fmt::format("mtu = {}", std::clamp(p.mtu, 1200, 9000)));
  line(fmt::format("private_key_file = {}", toml_quote(key_path)));
  line("");
  line("[[underlay.peers]]");
  line(fmt::format("node_id = {}", gw.wire_node_id));
  line(fmt::format("public_key = {}", toml_quote(gw.public_key)));
  line(fmt::format("endpoint = {}", toml_quote(gw.endpoint)));
  if (!blank(gw.endpoint_v6)) line(fmt::format("endpoint_v6 = {}", toml_quote(gw.endpoint_v6)));
  // The dial_family line is left out when dial_family returns an empty string.
  if (auto family = dial_family(p); !family.empty()) line(fmt::format("dial_family = \"{}\"", family));
  line(fmt::format("vtep_ip = {}", toml_quote(gw.vtep_ip)));
  // The keepalive is held to the range 5 to 300, so 0 becomes 5 and 600 becomes 300.
  line(fmt::format("persistent_keepalive = {}", std::clamp(p.keepalive, 5, 300)));
  if (p.compress) {
    line("");
    line("[compress]");
    line("enabled = true");
  }
  return out;
}

std::expected<std::filesystem::path, std::string> client_toml_write(std::string_view text) {
  auto path = state_dir() / kClientTomlFileName;
  // The path is returned only after the whole text has been written; a failure passes
  // private_file_write's error text through unchanged.
  if (auto written = private_file_write(path, text); !written) return std::unexpected(written.error());
  return path;
}

}  // namespace qf::client
