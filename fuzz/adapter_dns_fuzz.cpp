// What PowerShell prints for the DNS servers of the tunnel adapter, through
// the adapter check: every address it lists is found, and a missing one is
// named.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/dns/powershell_run.hpp"
#include "client/tunnel/console_output.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qf::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> listed;
  for (auto t : split_white(text)) listed.emplace_back(t);
  auto all = adapter_dns_judge(text, listed);
  QF_FUZZ_CHECK(all.has_value() == !listed.empty());
  const std::vector<std::string> absent{"not-an-address"};
  auto missing = adapter_dns_judge(text, absent);
  bool listed_absent = std::find(listed.begin(), listed.end(), absent[0]) != listed.end();
  QF_FUZZ_CHECK(missing.has_value() == listed_absent);
  return 0;
}
