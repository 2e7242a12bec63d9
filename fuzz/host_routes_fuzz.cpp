// host_routes.json as a killed run may have left it: any bytes through the
// leftover reader. The records it keeps write back to a file that reads to
// the same records.
#include <cstdint>
#include <string_view>

#include "client/tunnel/host_routes.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qf::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto routes = host_routes_leftover_parse(text);
  if (!routes) return 0;
  auto again = host_routes_leftover_parse(json_compact(host_routes_to_json(*routes)));
  QF_FUZZ_CHECK(again.has_value());
  QF_FUZZ_CHECK(*again == *routes);
  return 0;
}
