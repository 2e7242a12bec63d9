// Controller replies: JSON text through every record reader and answer
// reader. A record that reads writes back to JSON that reads to the same
// record.
#include <cstdint>
#include <string_view>

#include "client/core/records.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qf::client;

namespace {

template <class R, class Read, class Write>
void round_trip(const Json& j, Read read, Write write) {
  auto r = read(j);
  if (!r) {
    QF_FUZZ_CHECK(!r.error().empty());
    return;
  }
  auto again = read(write(*r));
  QF_FUZZ_CHECK(again.has_value());
  QF_FUZZ_CHECK(*again == *r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;

  round_trip<MapEntry>(j, map_entry_from_json, map_entry_to_json);
  round_trip<ExitInfo>(j, exit_info_from_json, exit_info_to_json);
  round_trip<EncryptedMessage>(j, encrypted_message_from_json, encrypted_message_to_json);
  (void)connect_params_from_json(j);
  (void)gateway_params_from_json(j);
  (void)exit_infos_from_json(j);
  (void)map_entries_from_json(j);
  (void)exit_list_from_answer(j);
  (void)map_list_from_answer(j);
  (void)map_add_answer_entry(j);
  return 0;
}
