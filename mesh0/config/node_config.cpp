/*
 * Reads a node configuration file into the NodeConfig records and resolves the paths and interface
 * names derived from it. read_whole_file gets the bytes and rejects text that is not UTF-8.
 * node_config_read_toml parses the TOML and hands the table to the record reader.
 * node_config_parse adds the user-facing prefix and then validation, and node_config_load puts the
 * file read in front of both. Every failure becomes one error string, with the offending source
 * line and a caret when the parser or reader gives a position. The default key file and cache
 * folder are built under node_home_dir each time they are asked for, so QF_HOME as it is at read
 * time decides them.
 */
#include "mesh0/config/node_config.hpp"

#include "mesh0/config/node_records.hpp"
#include "mesh0/config/node_validate.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/config/toml_record_reader.hpp"
#include "platform/exe_path.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qf::mesh0 {
namespace {

constexpr std::string_view kParseFailed = "配置格式非法(TOML 解析失败):{}";
constexpr std::string_view kReadFailed = "读取配置 {} 失败:{}";
constexpr std::string_view kFallbackHome = "/opt/quillfern";

// The whole file, or the system's description of why it cannot be read.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  // errno is cleared so that a failed fopen which sets no errno reports EIO rather than a stale
  // code.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  std::string text;
  char buf[16384];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) text.append(buf, n);
  // fread returns 0 both at end of file and on error, so ferror tells the two apart; on an error
  // the partial text is dropped.
  if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  // The check runs before parsing, so invalid bytes never reach the TOML parser.
  if (!utf8_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// The source line `line` (1-based) of `text`, without its line break.
std::string_view source_line(std::string_view text, std::size_t line) {
  for (std::size_t i = 1; i < line; ++i) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  // With no further break, find gives npos and substr keeps the rest, so a last line without a
  // newline still works.
  text = text.substr(0, text.find('\n'));
  // Drops the carriage return of CRLF files so the echoed line prints cleanly.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// The reader's description of a failure, showing where in the text it is:
//   TOML parse error at line 3, column 15
//     |
//   3 | listen_port = 65536
//     |               ^
//   invalid value: integer `65536`, expected u16
std::string render_error(std::string_view text, toml::source_position at, std::string_view desc) {
  if (at.line == 0) return std::string(desc);
  std::string num = std::to_string(at.line);
  std::string pad(num.size(), ' ');
  // Columns are 1-based: column 15 puts 14 spaces before the caret, which lands under the 15th
  // character, and column 0 is treated like column 1.
  std::string caret(at.column > 0 ? at.column - 1 : 0, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", at.line, at.column, pad,
                     num, source_line(text, at.line), pad, caret, desc);
}

}  // namespace

std::string underlay_default_kind() { return "wireguard"; }
std::string underlay_default_interface() { return "wg0"; }
// Both paths go through mesh_dir_path, so they follow node_home_dir at the moment the record is
// read.
std::string default_private_key_file() { return mesh_dir_path("wg.key"); }
std::string default_cache_dir() { return mesh_dir_path("cache"); }

// Every member keeps its written default except cache_dir; this is the value a file without
// [compress] gets.
Compress compress_default() {
  Compress c;
  c.cache_dir = default_cache_dir();
  return c;
}

std::expected<NodeConfig, std::string> node_config_read_toml(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The parser reports failures by exception, and this turns them into the same rendered error
    // string the reader's failures use.
    return std::unexpected(render_error(text, e.source().begin, e.description()));
  }
  NodeConfig cfg;
  if (auto r = toml_reader::read_table_form(doc, cfg, toml::source_position{}); !r) {
    return std::unexpected(render_error(text, r.error().where, r.error().text));
  }
  return cfg;
}

std::expected<NodeConfig, std::string> node_config_parse(std::string_view text) {
  auto cfg = node_config_read_toml(text);
  // Only parse and mapping errors get the kParseFailed prefix; validation messages are returned as
  // they are.
  if (!cfg) return std::unexpected(fmt::format(fmt::runtime(kParseFailed), cfg.error()));
  if (auto ok = node_config_validate(*cfg); !ok) return std::unexpected(ok.error());
  return cfg;
}

std::expected<NodeConfig, std::string> node_config_load(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) {
    // The path is converted lossily, so a path that is not valid UTF-8 can still be shown in the
    // message.
    return std::unexpected(fmt::format(fmt::runtime(kReadFailed), utf8_lossy(path.native()), text.error()));
  }
  return node_config_parse(*text);
}

// Trimming makes " client " count, but the match is case-sensitive, so "Client" is treated as a
// mesh node.
bool node_config_is_client(const NodeConfig& cfg) { return trim(cfg.role) == "client"; }

std::filesystem::path node_home_dir() {
  // An empty or relative QF_HOME is ignored and the search falls through to the executable's
  // folder.
  if (const char* env = std::getenv("QF_HOME")) {
    std::filesystem::path home(env);
    if (!home.empty() && home.is_absolute()) return home;
  }
  std::filesystem::path dir = platform::exe_dir();
  if (!dir.empty()) return dir;
  return std::filesystem::path(kFallbackHome);
}

// For example, QF_HOME=/srv/qf and file "wg.key" give "/srv/qf/mesh/wg.key".
std::string mesh_dir_path(std::string_view file) { return utf8_lossy((node_home_dir() / "mesh" / file).native()); }

std::string network_bridge_ifname(const Network& net) {
  // An explicit name is used verbatim; otherwise vni 100 gives "br100" here and "vx100" for the
  // VXLAN device.
  return net.bridge.empty() ? fmt::format("br{}", net.vni) : net.bridge;
}

std::string network_vxlan_ifname(const Network& net) {
  return net.vxlan.empty() ? fmt::format("vx{}", net.vni) : net.vxlan;
}

}  // namespace qf::mesh0
