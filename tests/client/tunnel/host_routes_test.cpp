// Host routes and host_routes.json through the simulated host in model mode.

#include "client/tunnel/host_routes.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/client/tunnel/route_model.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>

namespace qf::client {
namespace {

using nlohmann::json;
using route_model::journal_lines;
using route_model::lan_host;
using route_model::StateHome;
using Lines = std::vector<std::string>;

TEST(HostRoutes, AddDeletesFirstThenAdds) {
  qf::test::WinSimHost host(lan_host());
  auto r = host_route_add("203.0.113.5", "192.168.1.1", "12");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (HostRoute{"203.0.113.5", "192.168.1.1", "12", false}));
  auto on_link = host_route_add("198.51.100.7", "", "12");
  ASSERT_TRUE(on_link.has_value()) << on_link.error();
  EXPECT_EQ(journal_lines(host), (Lines{
                                     "route-delete-host delete 203.0.113.5 mask 255.255.255.255",
                                     "route-add add 203.0.113.5 mask 255.255.255.255 192.168.1.1 if 12",
                                     "route-delete-host delete 198.51.100.7 mask 255.255.255.255",
                                     "route-add add 198.51.100.7 mask 255.255.255.255 0.0.0.0 if 12",
                                 }));
  EXPECT_EQ(host.calls("route-delete-host")[0]["exit"], 1);  // nothing to delete: ignored
  // Adding it again replaces the route instead of failing on the duplicate.
  EXPECT_TRUE(host_route_add("203.0.113.5", "192.168.1.1", "12").has_value());
  // The simulated host rejects interface 99. The route tool's standard output, trimmed, becomes
  // the error.
  auto add_fails = host_route_add("203.0.113.6", "192.168.1.1", "99");
  ASSERT_FALSE(add_fails.has_value());
  EXPECT_EQ(add_fails.error(),
            "route add 203.0.113.6 mask 255.255.255.255 192.168.1.1 if 99 失败:The route addition failed: The "
            "parameter is incorrect.");
}

// Deleting an IPv6 host route with an empty dev takes the interface from the IPv6 default route.
// Without such a route, it fails after that one query and before any netsh call.
TEST(HostRoutes, DeleteIpv6) {
  {
    qf::test::WinSimHost host(lan_host());  // no IPv6 default route
    auto r = host_route_delete({"2001:db8::5", "fe80::1", "", true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "删 IPv6 宿主路由需要出接口,但取不到");
    EXPECT_EQ(journal_lines(host), (Lines{"ps-default-route-v6"}));
  }
  {
    auto h = lan_host();
    h["routes"].push_back({{"prefix", "::/0"}, {"next_hop", "fe80::1"}, {"if_index", 12}});
    h["routes"].push_back({{"prefix", "2001:db8::5/128"}, {"next_hop", "fe80::1"}, {"if_index", 12}});
    qf::test::WinSimHost host(h);
    // With ::/0 on interface 12, the netsh delete is issued with interface=12.
    EXPECT_TRUE(host_route_delete({"2001:db8::5", "fe80::1", "", true}).has_value());
    EXPECT_EQ(
        journal_lines(host),
        (Lines{"ps-default-route-v6", "netsh-delete-route6 interface ipv6 delete route 2001:db8::5/128 interface=12"}));
  }
}

// Saving writes compact JSON with keys sorted. An empty list writes [] rather than removing the
// file.
TEST(HostRoutes, SavedFileIsCompactWithSortedMembers) {
  StateHome home;
  std::vector<HostRoute> routes{{"203.0.113.5", "192.168.1.1", "12", false}, {"2001:db8::5", "fe80::1", "7", true}};
  host_routes_save(routes);
  EXPECT_EQ(home.read(), R"([{"dev":"12","gw":"192.168.1.1","ip":"203.0.113.5","v6":false},)"
                         R"({"dev":"7","gw":"fe80::1","ip":"2001:db8::5","v6":true}])");
  host_routes_save({});
  EXPECT_EQ(home.read(), "[]");
}

// A pin records its route before the route tool runs, and takes the record
// out again only when the add failed and the route query finds no such
// route: a tool that failed late may have added it all the same.
TEST(HostRoutes, PinKeepsTheRecordUnlessTheRouteIsKnownAbsent) {
  // The planted failure has no arg, so it hits every route add.
  const json add_fails = {{"form", "route-add"}, {"exit", 1}, {"stdout", "The route addition failed: nope\r\n"}};
  struct Case {
    std::string name;
    std::vector<json> faults;
    bool planted;  // a route for the address is there before the pin
    bool added;
    bool recorded;
  } cases[] = {
      {"added", {}, false, true, true},
      {"add fails, no route", {add_fails}, false, false, false},
      {"add fails, the route is there",
       {add_fails, {{"form", "route-delete-host"}, {"exit", 1}, {"stdout", "not deleted\r\n"}}},
       true,
       false,
       true},
      {"add fails, the query gives no answer",
       {add_fails, {{"form", "ps-host-route-count"}, {"exit", 1}, {"stdout", ""}}},
       false,
       false,
       true},
  };
  // The outcomes show two things. The pin's result follows the add alone. The record is dropped
  // only when the add fails and the host-route count then confirms no route. A planted route that
  // the failing delete leaves in place is found, and a query that exits 1 with no output counts as
  // unknown; both keep the record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateHome home;
    auto h = lan_host();
    if (c.planted) h["routes"].push_back({{"prefix", "8.8.8.8/32"}, {"next_hop", "192.168.1.1"}, {"if_index", 12}});
    qf::test::WinSimHost host(h);
    for (const auto& f : c.faults) host.add_fault(f);
    std::vector<HostRoute> routes{{"203.0.113.5", "192.168.1.1", "12", false}};
    auto r = host_route_pin(routes, "8.8.8.8", "192.168.1.1", "12");
    EXPECT_EQ(r.has_value(), c.added);
    std::vector<HostRoute> expected{{"203.0.113.5", "192.168.1.1", "12", false}};
    if (c.recorded) expected.push_back({"8.8.8.8", "192.168.1.1", "12", false});
    EXPECT_EQ(routes, expected);
    // The file always matches the expected list in compact form, so each change to the list is
    // saved.
    EXPECT_EQ(home.read(), json_compact(host_routes_to_json(expected)));
    EXPECT_EQ(host.calls("ps-host-route-count").size(), c.added ? 0u : 1u) << "asked only after a failed add";
  }
}

TEST(HostRoutes, ClearDeletesEveryRouteAndTheFile) {
  StateHome home;
  {
    // The table is empty but a file exists. Clear runs no command and still removes the file.
    qf::test::WinSimHost host(lan_host());
    HostRouteTable table;
    home.put("[]");
    host_routes_clear(table);
    EXPECT_FALSE(home.has_file());
    EXPECT_TRUE(host.journal().empty());
  }
  qf::test::WinSimHost host(lan_host());
  HostRouteTable table;
  table.routes.push_back(*host_route_add("203.0.113.5", "192.168.1.1", "12"));
  table.routes.push_back(*host_route_add("8.8.8.8", "192.168.1.1", "12"));
  host_routes_save(table.routes);
  host.clear_journal();
  // Clear deletes each route in table order, empties the table and removes the file. The host is
  // left with lan_host's two routes.
  host_routes_clear(table);
  EXPECT_TRUE(table.routes.empty());
  EXPECT_FALSE(home.has_file());
  EXPECT_EQ(journal_lines(host), (Lines{"route-delete-host delete 203.0.113.5 mask 255.255.255.255",
                                        "route-delete-host delete 8.8.8.8 mask 255.255.255.255"}));
  EXPECT_EQ(host.host()["routes"].size(), 2u);
}

// host_routes_leftover_clean runs these cases. It deletes the route of each valid record and
// removes the file. Records that are not objects, or whose ip is missing, not a string or not an
// address, are skipped. Input that is not JSON, or not an array, is dropped with no deletes. Bytes
// that are not UTF-8 leave the file in place. A dev holding a semicolon is not passed on: the IPv6
// delete takes interface 12 from the default route. The 上次进程可能被强杀 line appears only when something
// was deleted.
TEST(HostRoutes, LeftoverFiles) {
  struct Case {
    std::string name;
    std::string bytes;
    Lines deletes;
    bool file_stays;
  } cases[] = {
      {"invalid records skipped",
       R"([{"gw":"192.168.1.1"},{"ip":"not-an-address"},{"ip":5},7,{"ip":"203.0.113.5","gw":"192.168.1.1","dev":"12","v6":false}])",
       {"route-delete-host delete 203.0.113.5 mask 255.255.255.255"},
       false},
      {"not JSON", "abc", {}, false},
      {"not an array", R"({"ip":"203.0.113.5"})", {}, false},
      {"not UTF-8", "[{\"ip\":\"203.0.113.5\",\"gw\":\"\xc4\xe3\"}]", {}, true},
      {"dev with a semicolon",
       R"([{"ip":"2001:db8::5","dev":"12;route delete 0.0.0.0","v6":true}])",
       {"ps-default-route-v6", "netsh-delete-route6 interface ipv6 delete route 2001:db8::5/128 interface=12"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateHome home;
    auto h = lan_host();
    // These planted routes give the deletes something to remove.
    h["routes"].push_back({{"prefix", "::/0"}, {"next_hop", "fe80::1"}, {"if_index", 12}});
    h["routes"].push_back({{"prefix", "203.0.113.5/32"}, {"next_hop", "192.168.1.1"}, {"if_index", 12}});
    h["routes"].push_back({{"prefix", "2001:db8::5/128"}, {"next_hop", "fe80::1"}, {"if_index", 12}});
    qf::test::WinSimHost host(h);
    qf::test::LogLines log;
    home.put(c.bytes);
    host_routes_leftover_clean();
    EXPECT_EQ(journal_lines(host), c.deletes);
    EXPECT_EQ(home.has_file(), c.file_stays);
    EXPECT_EQ(log.count("上次进程可能被强杀"), c.deletes.empty() ? 0u : 1u);
  }
}

TEST(HostRoutes, LeftoverDeleteFailureIsSilent) {
  StateHome home;
  qf::test::WinSimHost host(lan_host());
  qf::test::LogLines log;
  // Empty gw and dev, and no such route on the host. The one delete fails, nothing is logged under
  // the tunnel target, and the file is removed anyway.
  home.put(R"([{"ip":"203.0.113.5","gw":"","dev":"","v6":false}])");
  host_routes_leftover_clean();
  EXPECT_EQ(host.calls("route-delete-host").size(), 1u);
  EXPECT_EQ(log.count("qf_client::tunnel"), 0u);
  EXPECT_FALSE(home.has_file());
}

// A symlink sits at the state file path. The leftover clean reads nothing through it, so no
// command runs. The save leaves both the link and its target unchanged.
TEST(HostRoutes, LinkAtTheFileNameIsNeitherFollowedNorWritten) {
  StateHome home;
  qf::test::WinSimHost host(lan_host());
  auto target = home.dir() / "elsewhere.json";
  const std::string planted = R"([{"ip":"192.168.1.1","gw":"","dev":"12","v6":false}])";
  std::ofstream(target, std::ios::binary) << planted;
  std::filesystem::create_symlink(target, home.file());
  host_routes_leftover_clean();
  EXPECT_TRUE(host.journal().empty()) << "the link was followed";
  host_routes_save(std::vector<HostRoute>{{"203.0.113.5", "192.168.1.1", "12", false}});
  EXPECT_EQ(route_model::StateHome::read_file(target), planted);
  EXPECT_TRUE(std::filesystem::is_symlink(home.file()));
}

// Opening a FIFO for reading waits for a writer. Running both calls on another thread with a 60 s
// limit shows that neither call opens it that way. No command runs either.
TEST(HostRoutes, FifoAtTheFileNameNeverBlocks) {
  StateHome home;
  qf::test::WinSimHost host(lan_host());
  ASSERT_EQ(::mkfifo(home.file().c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [] {
    host_routes_leftover_clean();
    host_routes_save(std::vector<HostRoute>{{"203.0.113.5", "192.168.1.1", "12", false}});
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "blocked on the FIFO";
  EXPECT_TRUE(host.journal().empty());
}

}  // namespace
}  // namespace qf::client
