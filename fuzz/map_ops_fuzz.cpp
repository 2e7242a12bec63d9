// The mapping operations' readers: the LAN target as the page passes it, and
// the list and add answers of the controller. An accepted target is a network
// address whose canonical text reads back to the same target.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/core/json_strict.hpp"
#include "client/maps/map_rules.hpp"
#include "client/ops/map_ops.hpp"
#include "fuzz/fuzz_check.hpp"
#include "mesh0/base/ipv4_text.hpp"

using namespace qf::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto target = map_target_parse(text);
  if (target) {
    QF_FUZZ_CHECK(target->prefix_len >= 1 && target->prefix_len <= 32);
    QF_FUZZ_CHECK((target->network & ~map_prefix_mask(target->prefix_len)) == 0);
    QF_FUZZ_CHECK(target->first() <= target->last());
    auto again = map_target_parse(qf::mesh0::ipv4_text(target->network) + "/" + std::to_string(target->prefix_len));
    QF_FUZZ_CHECK(again.has_value() && *again == *target);
  } else {
    QF_FUZZ_CHECK(!target.error().empty());
  }

  auto json = json_parse_bounded(text);
  if (!json) return 0;
  auto list = map_list_read(*json);
  if (!list) QF_FUZZ_CHECK(list.error().starts_with("映射清单解析失败:"));
  auto entry = map_add_read(*json);
  if (!entry) QF_FUZZ_CHECK(entry.error().starts_with("主控返回的映射解析失败:"));
  return 0;
}
