// The reconciler against the stand-in controller, with the real fetch (the
// saved login, then the mapping list call) and the real target check of the
// saved connection: the connect reply's list applied at once, mappings added
// and deleted on the controller taken up after a kick (the periodic waits set
// to an hour, so only the kick can explain a fetch), and an entry the check
// refuses published with its reason.

#include "client/maps/maps_sync.hpp"
#include "client/ops/device_ops.hpp"
#include "client/ops/map_ops.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qf::client {
namespace {

using namespace std::chrono_literals;
using qf::test::err;

// The route query answers "on a directly connected LAN" for every address.
const nlohmann::json kOnLink = {{"form", "ps-find-route-hop"}, {"stdout", "0.0.0.0|Ethernet\r\n"}};

// The real target check of the saved connection, as the desktop hands it over.
std::expected<void, std::string> saved_check(std::uint32_t a) { return map_target_check_saved(a); }

struct ControllerSync : qf::test::LoggedInTest {
  std::shared_ptr<StackHook> hook = std::make_shared<StackHook>(std::make_shared<StackShared>());
  std::shared_ptr<MapsKick> kick = std::make_shared<MapsKick>();
  mesh0::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Only a kick ends a wait; the stop flag is polled every 20 ms.
  MapsTiming no_periodic{std::chrono::hours(1), std::chrono::hours(1), 20ms};
  std::thread thread;
  std::unique_ptr<qf::test::WinSimHost> host = std::make_unique<qf::test::WinSimHost>();

  void SetUp() override {
    device_revoked_strikes_reset();
    LoggedInTest::SetUp();
    host->add_fault(kOnLink);
  }
  void TearDown() override {
    stop->store(true);
    if (thread.joinable()) thread.join();
    LoggedInTest::TearDown();
  }

  void start(std::vector<MapEntry> initial, MapCheck check = saved_check) {
    thread = maps_sync_start(hook, std::move(initial), std::move(check), stop, kick, {}, no_periodic);
  }
  // The live rules as "id mesh/prefix->lan" texts.
  std::vector<std::string> live() const {
    std::vector<std::string> out;
    for (const auto& r : map_rules_snapshot(*hook))
      out.push_back(std::to_string(r.id) + " " + mesh0::ipv4_text(r.mesh_addr) + "/" + std::to_string(r.prefix_len) +
                    "->" + mesh0::ipv4_text(r.lan_addr));
    return out;
  }
  bool live_becomes(const std::vector<std::string>& want) const {
    return qf::test::eventually([&] { return live() == want; }, 60s, 10ms);
  }
  int list_calls() const { return ctl->calls("maps/list"); }
  MapEntry add(const std::string& target, const std::string& mesh) {
    auto e = client_map_add(state, target, mesh, 3600, "");
    EXPECT_TRUE(e) << err(e);
    return e.value_or(MapEntry{});
  }
};

TEST_F(ControllerSync, InitialListThenAddAndDeleteTakenUpAfterAKick) {
  auto first = add("192.168.50.0/24", "10.77.0.200");
  auto outcome = client_connect(state, 7);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->params.maps.size(), 1u);
  const int lists_before = list_calls();

  start(outcome->params.maps);
  EXPECT_TRUE(live_becomes({std::to_string(first.id) + " 10.77.0.200/24->192.168.50.0"}));
  EXPECT_EQ(list_calls(), lists_before) << "the connect reply's list needs no fetch";

  // Added on the controller: nothing changes until the kick.
  auto second = add("192.168.60.7", "10.77.0.201");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(live().size(), 1u);
  EXPECT_EQ(list_calls(), lists_before);
  maps_kick(*kick);
  EXPECT_TRUE(live_becomes({std::to_string(first.id) + " 10.77.0.200/24->192.168.50.0",
                            std::to_string(second.id) + " 10.77.0.201/32->192.168.60.7"}));
  EXPECT_EQ(list_calls(), lists_before + 1);

  // Deleted on the controller, then a kick.
  ASSERT_TRUE(client_map_del(state, first.id));
  maps_kick(*kick);
  EXPECT_TRUE(live_becomes({std::to_string(second.id) + " 10.77.0.201/32->192.168.60.7"}));
  EXPECT_EQ(list_calls(), lists_before + 2);
  EXPECT_TRUE(map_rejects_snapshot().empty());

  stop->store(true);
  thread.join();
  EXPECT_TRUE(live().empty());
}

// The saved connection makes the controller's company subnet 192.168.0.0/16:
// a mapping into it is refused by the check, the others go live; a mapping
// whose addresses do not read is refused before the check.
TEST_F(ControllerSync, RefusedEntriesArePublishedWithTheirReason) {
  auto inside = add("192.168.50.0/24", "10.77.0.200");
  auto outside = add("10.20.0.5", "10.77.0.201");
  ctl->post("/config", {{"connect", {{"routes", {"192.168.0.0/16"}}}}});
  auto outcome = client_connect(state, 7);
  ASSERT_TRUE(outcome) << outcome.error();

  qf::test::LogLines log;
  start(outcome->params.maps);
  EXPECT_TRUE(live_becomes({std::to_string(outside.id) + " 10.77.0.201/32->10.20.0.5"}));
  const std::string why =
      "192.168.50.0:192.168.50.0 在公司业务网段 192.168.0.0/16 内 —— 公司内网不需要映射,直接访问即可";
  EXPECT_EQ(map_rejects_snapshot(), (std::vector<MapReject>{{inside.id, why}}));
  EXPECT_EQ(log.count("目标复核不通过:" + why), 1u);

  // The controller's next list holds one entry that does not read: the
  // refused mapping is checked again and stays refused, the bad one joins it.
  nlohmann::json bad = {
      {"id", 99},   {"mesh_addr", "10.77.0.999"}, {"lan_addr", "10.20.0.9"}, {"prefix_len", 32}, {"addr_count", 1},
      {"note", ""}, {"expires_at", ""},           {"remaining_secs", 0}};
  nlohmann::json answer = {{"allowed", true}, {"maps", nlohmann::json::array()}};
  const nlohmann::json devices = ctl->get("/devices");
  for (const auto& m : devices[0]["maps"]) answer["maps"].push_back(m);
  answer["maps"].push_back(bad);
  ctl->post("/answers", {{"maps/list", answer}});
  maps_kick(*kick);
  qf::test::eventually([&] { return map_rejects_snapshot().size() >= 2; }, 60s, 10ms);
  EXPECT_EQ(map_rejects_snapshot(),
            (std::vector<MapReject>{{inside.id, why}, {99, "地址非法(10.77.0.999 / 10.20.0.9)"}}));
  EXPECT_EQ(live(), std::vector<std::string>{std::to_string(outside.id) + " 10.77.0.201/32->10.20.0.5"});
}

// A failing fetch (the controller answers 500) keeps the live rules; the
// next good answer is applied.
TEST_F(ControllerSync, AFailedFetchKeepsTheRules) {
  auto first = add("192.168.50.0/24", "10.77.0.200");
  auto outcome = client_connect(state, 7);
  ASSERT_TRUE(outcome) << outcome.error();
  qf::test::LogLines log;
  start(outcome->params.maps);
  const std::vector<std::string> one{std::to_string(first.id) + " 10.77.0.200/24->192.168.50.0"};
  ASSERT_TRUE(live_becomes(one));

  ctl->faults({{"raw", {{"maps/list", {{"status", 500}, {"body", "{}"}}}}}});
  auto second = add("192.168.60.0/24", "10.77.0.201");
  maps_kick(*kick);
  qf::test::eventually([&] { return log.count("拉取临时映射清单失败(1 次)") > 0; }, 60s, 10ms);
  EXPECT_EQ(log.count("拉取临时映射清单失败(1 次)"), 1u);
  EXPECT_EQ(live(), one);

  ctl->post("/faults/clear", nlohmann::json::object());
  maps_kick(*kick);
  EXPECT_TRUE(live_becomes({one[0], std::to_string(second.id) + " 10.77.0.201/24->192.168.60.0"}));
}

}  // namespace
}  // namespace qf::client
