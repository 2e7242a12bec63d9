// Small texts the client reads from outside: the device key file
// ("mesh.key"), the passwd file the state directory is found with, and the
// controller address as typed. The first byte picks the reader.
//
// A key file that reads gives a key whose own text reads to the same public
// key; a passwd answer is the home field of a line; an address normalises
// to "https://" and a lower-case authority without a path, and normalising
// that again changes nothing when its host holds no colon.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/ops/login.hpp"
#include "client/ops/mesh_key.hpp"
#include "client/files/state_dir.hpp"
#include "fuzz/fuzz_check.hpp"
#include "mesh0/base/text.hpp"

using namespace qf::client;

namespace {

void key_file(std::string_view text) {
  auto key = mesh_key_from_text(std::string(text), "mesh.key");
  if (!key) {
    QF_FUZZ_CHECK(!key.error().empty());
    return;
  }
  QF_FUZZ_CHECK(key->public_key.size() == 44);
  QF_FUZZ_CHECK(qf::mesh0::trim(key->private_key) == key->private_key);
  auto again = mesh_key_from_text(key->private_key + "\n", "mesh.key");
  QF_FUZZ_CHECK(again.has_value() && again->public_key == key->public_key);
}

// The home is the sixth field of some line of the text.
bool is_home_field(std::string_view passwd, const std::string& home) {
  QF_FUZZ_CHECK(!home.empty());
  QF_FUZZ_CHECK(home.find(':') == std::string::npos && home.find('\n') == std::string::npos);
  return passwd.find(":" + home) != std::string_view::npos;
}

void passwd_by_name(std::string_view input) {
  // The name is the first line, the file the rest.
  auto nl = input.find('\n');
  if (nl == std::string_view::npos) return;
  auto name = input.substr(0, nl), passwd = input.substr(nl + 1);
  if (auto home = passwd_home_by_name(passwd, name)) QF_FUZZ_CHECK(is_home_field(passwd, *home));
}

void passwd_by_uid(std::string_view input) {
  if (input.size() < 4) return;
  const std::uint32_t uid = std::uint32_t{std::uint8_t(input[0])} | std::uint32_t{std::uint8_t(input[1])} << 8 |
                            std::uint32_t{std::uint8_t(input[2])} << 16 | std::uint32_t{std::uint8_t(input[3])} << 24;
  auto passwd = input.substr(4);
  if (auto home = passwd_home_by_uid(passwd, uid)) QF_FUZZ_CHECK(is_home_field(passwd, *home));
  if (auto home = passwd_home_by_uid(passwd, uid % 2000)) QF_FUZZ_CHECK(is_home_field(passwd, *home));
}

void server_url(std::string_view text) {
  auto url = server_url_normalize(text);
  if (!url) {
    QF_FUZZ_CHECK(!url.error().empty());
    return;
  }
  QF_FUZZ_CHECK(url->starts_with("https://") && url->size() > 8);
  const std::string_view authority = std::string_view(*url).substr(8);
  QF_FUZZ_CHECK(authority.find('/') == std::string_view::npos);
  for (char c : authority) QF_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  // A host such as "a:b" (kept whole when the port after it did not read)
  // reads differently the second time; any other address is canonical. A
  // port is printed in decimal without leading zeros, never 443 or above
  // 65535: other digits after the colon belong to the host.
  const auto colon = authority.find(':');
  bool port_only = colon == std::string_view::npos;
  if (!port_only && authority.find(':', colon + 1) == std::string_view::npos) {
    const auto digits = authority.substr(colon + 1);
    const auto port = qf::mesh0::decimal_parse(digits, 65535);
    port_only = port && *port != 443 && std::to_string(*port) == digits;
  }
  const bool plain_host = authority.find(']') == std::string_view::npos && port_only;
  // Checked for printable ASCII authorities (what host names and ports are).
  const bool printable = std::all_of(authority.begin(), authority.end(), [](char c) { return c > ' ' && c < 0x7F; });
  if (plain_host && printable && !authority.starts_with(':')) QF_FUZZ_CHECK(server_url_normalize(*url) == url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: return key_file(input), 0;
    case 1: return passwd_by_name(input), 0;
    case 2: return passwd_by_uid(input), 0;
    default: return server_url(input), 0;
  }
}
