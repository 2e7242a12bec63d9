// What the console tools print, through the readers of the tunnel manager.
// The first byte picks the reader (and whether it gets the raw bytes or the
// decoded text); the rest is the tool's output. Every answer that reads
// renders back to a text that reads to the same answer.
//
// Also the decoding itself: its result is always UTF-8, and valid UTF-8
// comes out unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/tunnel/admin.hpp"
#include "client/tunnel/console_output.hpp"
#include "client/tunnel/map_target.hpp"
#include "client/tunnel/pid_file.hpp"
#include "client/tunnel/process_check.hpp"
#include "client/tunnel/route_queries.hpp"
#include "client/tunnel/system_dns.hpp"
#include "fuzz/fuzz_check.hpp"
#include "mesh0/base/text.hpp"

using namespace qf::client;

namespace {

void gateway_v4(std::string_view out) {
  auto g = default_gateway_v4_read(out);
  if (!g) return;
  QF_FUZZ_CHECK(g->gw.empty() || qf::mesh0::is_ipv4_text(g->gw));
  QF_FUZZ_CHECK(qf::mesh0::decimal_parse(g->dev, 0xffffffffu).has_value());
  auto again = default_gateway_v4_read((g->gw.empty() ? "0.0.0.0" : g->gw) + " " + g->dev + "\r\n");
  QF_FUZZ_CHECK(again == g);
}

void gateway_v6(std::string_view out) {
  auto g = default_gateway_v6_read(out);
  if (!g) return;
  QF_FUZZ_CHECK(!g->gw.empty() && !g->dev.empty());
  QF_FUZZ_CHECK(default_gateway_v6_read(g->gw + " " + g->dev + "\r\n") == g);
}

void lookup(std::string_view out) {
  auto r = route_lookup_read(out);
  if (!r) return;
  QF_FUZZ_CHECK(qf::mesh0::trim(r->alias) == r->alias);
  QF_FUZZ_CHECK(route_lookup_read(r->prefix + "|" + r->alias + "\r\n") == r);
}

void count(std::string_view out) {
  auto n = count_read(out);
  if (n) QF_FUZZ_CHECK(count_read(std::to_string(*n) + "\r\n") == n);
}

template <class Read>
void dns(std::string_view out, Read read) {
  auto list = read(out);
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) QF_FUZZ_CHECK(list[i - 1] < list[i]);  // sorted, no duplicates
    joined += list[i] + " ";
  }
  QF_FUZZ_CHECK(read(joined) == list);
}

void tasklist(std::string_view out, std::uint32_t pid) {
  const bool listed = tasklist_lists_pid(out, pid);
  auto image = tasklist_image(out, pid);
  QF_FUZZ_CHECK(listed || image.empty());
  QF_FUZZ_CHECK(image.find('"') == std::string::npos && image.find('\n') == std::string::npos);
  (void)image_names_match(image, "qfc.exe");
}

void route_hop(std::string_view out) {
  auto alias = map_target_route_read(out);
  if (alias) QF_FUZZ_CHECK(map_target_route_read("0.0.0.0|" + *alias + "\r\n") == alias);
}

void pid_file(std::string_view text) {
  auto c = pid_file_parse(text);
  if (!c) return;
  std::string rendered = std::to_string(c->pid) + "\n" + c->image.value_or("") + "\n";
  QF_FUZZ_CHECK(pid_file_parse(rendered) == c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string decoded = decode_console_output(raw);
  QF_FUZZ_CHECK(qf::mesh0::utf8_valid(decoded));
  if (qf::mesh0::utf8_valid(raw)) QF_FUZZ_CHECK(decoded == raw);
  (void)split_white(decoded);

  // Readers see decoded text in the program; the raw bytes check that
  // nothing there depends on it.
  const std::string_view out = (pick & 0x80) ? raw : std::string_view(decoded);
  switch (pick & 0x7F) {
    case 0: return gateway_v4(out), 0;
    case 1: return gateway_v6(out), 0;
    case 2: return lookup(out), 0;
    case 3: return count(out), 0;
    case 4: return dns(out, system_dns_v4_read), 0;
    case 5: return dns(out, system_dns_v6_read), 0;
    case 6: return tasklist(out, 4242), 0;
    case 7: return (void)is_admin_read(out), 0;
    case 8: return route_hop(out), 0;
    case 9: return pid_file(out), 0;
    case 10: {  // a pid of the input's own
      if (raw.size() < 4) return 0;
      const std::uint32_t pid = std::uint32_t{data[1]} | std::uint32_t{data[2]} << 8 | std::uint32_t{data[3]} << 16 |
                                std::uint32_t{data[4]} << 24;
      const std::string_view rest = raw.substr(4);
      tasklist((pick & 0x80) ? std::string(rest) : decode_console_output(rest), pid);
      return 0;
    }
    default: return 0;
  }
}
