// The helper's status file: bytes through the reader. A status that reads,
// written back as an object with every field, reads to the same status.
#include <cstdint>
#include <string_view>

#include "client/ops/helper_files.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qf::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto status = helper_status_from_slice(text);
  if (!status) {
    QF_FUZZ_CHECK(!status.error().empty());
    return 0;
  }
  Json maps = Json::array();
  for (const auto& m : status->maps) maps.push_back(m);
  const Json back = {{"run_id", status->run_id},
                     {"pid", status->pid},
                     {"phase", status->phase},
                     {"error", status->error},
                     {"maps", maps},
                     {"map_stats", status->map_stats},
                     {"log", status->log},
                     {"updated", status->updated}};
  auto again = helper_status_from_slice(back.dump());
  QF_FUZZ_CHECK(again.has_value());
  QF_FUZZ_CHECK(*again == *status);
  return 0;
}
