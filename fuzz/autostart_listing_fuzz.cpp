// The boot task's query listing: any text reads without a fault, and a
// listing whose first "--exit" line is one the client wrote reads back the
// member id and the full-tunnel choice whatever follows it.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "client/ops/autostart.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qf::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)autostart_listing_read(text);

  std::int32_t member = 0;
  if (size > 0) std::memcpy(&member, data, std::min(size, sizeof member));
  const bool full = size > 4 && (data[4] & 1) != 0;
  const std::string listing =
      "Folder: \\\r\nTask To Run:  " + autostart_command("C:\\qfc.exe", "C:\\Users\\a b\\", member, full) + "\r\n" +
      std::string(text);
  QF_FUZZ_CHECK(autostart_listing_read(listing) == (AutostartListing{member, full}));
  return 0;
}
