/*
 * Checks how controller answers are decoded into records and the exact error text of each failure.
 * ConnectParams is read from an object, where optional fields take defaults and unknown keys are
 * ignored, or from an array whose elements fill fields by position. MapEntry, ExitInfo,
 * EncryptedMessage and the exits and maps answer wrappers are each given valid, defaulted and
 * malformed input. `with` and `without` change a copy of a minimal valid answer, so each case
 * starts from the same base.
 */
#include "client/core/records.hpp"

#include <gtest/gtest.h>

namespace qf::client {
namespace {

// Going by the missing vtep_ip case, the gateway has fields the decoder requires.
Json minimal_gateway() {
  return Json::parse(R"({"member_id":7,"node_id":70,"node_name":"gw","wire_node_id":1007,
    "public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","endpoint":"192.0.2.1:51820","vtep_ip":"10.77.0.1"})");
}

Json minimal_connect() {
  Json v = Json::parse(R"({"device_id":3,"wire_node_id":5003,"tunnel_ip":"10.77.0.13","vtep_prefix_len":24,
    "mtu":1380,"keepalive":25})");
  v["gateway"] = minimal_gateway();
  return v;
}

// `v` is taken by value, so the base passed in stays unchanged for the next case.
Json with(Json v, const std::string& key, Json value) {
  v[key] = std::move(value);
  return v;
}

Json without(Json v, const std::string& key) {
  v.erase(key);
  return v;
}

// Every field absent from the minimal answer comes back empty, false, 0 or null.
TEST(ConnectParams, MinimalAnswerTakesDefaults) {
  auto p = connect_params_from_json(minimal_connect()).value();
  EXPECT_EQ(p.device_id, 3);
  EXPECT_EQ(p.tunnel_ip, "10.77.0.13");
  EXPECT_EQ(p.vtep_prefix_len, 24);
  EXPECT_EQ(p.obfs, "");
  EXPECT_EQ(p.quic, "");
  EXPECT_EQ(p.dial_family, "");
  EXPECT_EQ(p.gateway.endpoint_v6, "");
  EXPECT_EQ(p.gateway.vtep_ip, "10.77.0.1");
  EXPECT_TRUE(p.routes.empty() && p.dns.empty() && p.maps.empty());
  EXPECT_FALSE(p.full_tunnel || p.compress || p.batch_io);
  EXPECT_EQ(p.gateway_ready_hint_secs, 0u);
  EXPECT_TRUE(p.ext.is_null());
}

// ext may be any JSON and is kept as given; an explicit null stays null.
TEST(ConnectParams, ExtIsKeptUnchanged) {
  Json ext = Json::parse(R"({"a":[1,[2,{"b":null}]],"c":"x"})");
  EXPECT_EQ(connect_params_from_json(with(minimal_connect(), "ext", ext)).value().ext, ext);
  EXPECT_TRUE(connect_params_from_json(with(minimal_connect(), "ext", nullptr)).value().ext.is_null());
}

TEST(ConnectParams, ObjectFormMessages) {
  const Json base = minimal_connect();
  struct Case {
    Json value;
    std::string error;
  } cases[] = {
      {with(base, "vtep_prefix_len", 300), "invalid value: integer `300`, expected u8"},
      {with(base, "vtep_prefix_len", -1), "invalid value: integer `-1`, expected u8"},
      {with(base, "vtep_prefix_len", "24"), "invalid type: string \"24\", expected u8"},
      {with(base, "vtep_prefix_len", Json::parse("24.0")), "invalid type: floating point `24.0`, expected u8"},
      {with(base, "mtu", 2147483648LL), "invalid value: integer `2147483648`, expected i32"},
      {with(base, "mtu", Json::parse("1e3")), "invalid type: floating point `1000.0`, expected i32"},
      {with(base, "mtu", Json::parse("18446744073709551616")),
       "invalid type: floating point `18446744073709552000.0`, expected i32"},
      {with(base, "mtu", Json::parse("0.000015")), "invalid type: floating point `0.000015`, expected i32"},
      {with(base, "mtu", true), "invalid type: boolean `true`, expected i32"},
      {with(base, "mtu", nullptr), "invalid type: null, expected i32"},
      {with(base, "mtu", Json::array()), "invalid type: sequence, expected i32"},
      {with(base, "mtu", Json::object()), "invalid type: map, expected i32"},
      {with(base, "gateway_ready_hint_secs", -5), "invalid value: integer `-5`, expected u64"},
      {with(base, "obfs", 1), "invalid type: integer `1`, expected a string"},
      {with(base, "tunnel_ip", "a\"b\\c\n"), ""},  // texts are not looked into
      {with(base, "full_tunnel", "yes"), "invalid type: string \"yes\", expected a boolean"},
      {with(base, "routes", "10.0.0.0/8"), "invalid type: string \"10.0.0.0/8\", expected a sequence"},
      {with(base, "routes", Json::array({"10.0.0.0/8", 5})), "invalid type: integer `5`, expected a string"},
      {with(base, "mtu", Json::parse("\"q\\\"\\\\\\t\\u0001\"")),
       "invalid type: string \"q\\\"\\\\\\t\\u{1}\", expected i32"},
      {with(base, "gateway", nullptr), "invalid type: null, expected struct GatewayParams"},
      {with(base, "gateway", without(minimal_gateway(), "vtep_ip")), "missing field `vtep_ip`"},
      {without(without(base, "device_id"), "mtu"), "missing field `device_id`"},
      {with(without(base, "device_id"), "mtu", "1400"), "invalid type: string \"1400\", expected i32"},
      {with(with(base, "tunnel_ip", 5), "mtu", "x"), "invalid type: string \"x\", expected i32"},
      {with(without(base, "mtu"), "MTU", 1400), "missing field `mtu`"},
      {with(base, "maps", Json::array({Json{{"id", 1}, {"mesh_addr", "a"}}})), "missing field `lan_addr`"},
      {Json(nullptr), "invalid type: null, expected struct ConnectParams"},
      {Json("x"), "invalid type: string \"x\", expected struct ConnectParams"},
      {Json(-3), "invalid type: integer `-3`, expected struct ConnectParams"},
  };
  for (const auto& c : cases) {
    auto r = connect_params_from_json(c.value);
    // An empty expected error means decoding must succeed.
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.value.dump();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.value.dump();
    EXPECT_EQ(r.error(), c.error) << c.value.dump();
  }
}

TEST(ConnectParams, ArrayForm) {
  // Nine elements fill the fields up to gateway, and the rest take their defaults.
  Json nine = Json::array({3, 5003, "10.77.0.13", 24, 1380, "quic", "", 25, minimal_gateway()});
  auto p = connect_params_from_json(nine).value();
  EXPECT_EQ(p.obfs, "quic");
  EXPECT_EQ(p.gateway.node_name, "gw");
  EXPECT_TRUE(p.routes.empty());
  EXPECT_TRUE(p.ext.is_null());

  Json eight = nine;
  eight.erase(8);
  // Eight elements stop short of the required gateway element and are refused; the struct has 18
  // elements in all.
  EXPECT_EQ(connect_params_from_json(eight).error(),
            "invalid length 8, expected struct ConnectParams with 18 elements");
  Json five = Json::array({3, 5003, "10.77.0.13", 24, 1380});
  EXPECT_EQ(connect_params_from_json(five).error(), "invalid length 7, expected struct ConnectParams with 18 elements");
  Json nineteen = nine;
  for (Json extra : {Json::array(), Json::array(), Json(false), Json(0), Json::array(), Json(""), Json(false),
                     Json(false), Json(nullptr), Json(1)})
    nineteen.push_back(extra);
  ASSERT_EQ(nineteen.size(), 19u);
  // More than 18 elements is refused outright.
  EXPECT_EQ(connect_params_from_json(nineteen).error(), "invalid length 19, expected fewer elements in array");
  Json bad_element = nine;
  // Element 4 is mtu.
  bad_element[4] = "x";
  EXPECT_EQ(connect_params_from_json(bad_element).error(), "invalid type: string \"x\", expected i32");
}

TEST(MapEntry, DefaultsAndMessages) {
  auto m = map_entry_from_json(Json{{"id", 4}, {"mesh_addr", "10.99.0.1"}, {"lan_addr", "192.168.1.5"}}).value();
  // A missing prefix_len defaults to 32, a single address.
  EXPECT_EQ(m.prefix_len, 32);
  EXPECT_EQ(m.note, "");
  EXPECT_EQ(m.remaining_secs, 0);
  Json base = {{"id", 4}, {"mesh_addr", "a"}, {"lan_addr", "b"}};
  // An explicit null note is refused rather than read as the default.
  EXPECT_EQ(map_entry_from_json(with(base, "note", nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(map_entry_from_json(with(base, "addr_count", -1)).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(map_entry_from_json(Json::array({1, "a"})).error(),
            "invalid length 2, expected struct MapEntry with 8 elements");
  // Three elements are enough in array form; later fields take their defaults.
  EXPECT_EQ(map_entry_from_json(Json::array({1, "a", "b"})).value().prefix_len, 32);
  EXPECT_EQ(map_entry_from_json(true).error(), "invalid type: boolean `true`, expected struct MapEntry");
}

TEST(ExitInfo, ArrayLengthAndListFailures) {
  Json exit = Json::parse(R"({"member_id":7,"node_id":70,"node_name":"n","network_name":"w","vni":5,
    "subnet":"10.0.0.0/24","endpoint":"192.0.2.1:1"})");
  auto e = exit_info_from_json(exit).value();
  // A missing online field reads as false.
  EXPECT_FALSE(e.online);
  EXPECT_EQ(exit_info_from_json(Json::array()).error(), "invalid length 0, expected struct ExitInfo with 10 elements");
  auto list = exit_infos_from_json(Json::array({exit, with(exit, "online", nullptr)}));
  // One bad element fails the whole list with that element's message.
  EXPECT_EQ(list.error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(exit_infos_from_json(nullptr).error(), "invalid type: null, expected a sequence");
}

TEST(EncryptedMessage, NeedsAllThreeTexts) {
  Json env = {{"nonce", "n"}, {"ciphertext", "c"}, {"tag", "t"}, {"extra", 1}};
  // The extra key is ignored.
  EXPECT_EQ(encrypted_message_from_json(env).value(), (EncryptedMessage{"n", "c", "t"}));
  EXPECT_EQ(encrypted_message_from_json(without(env, "tag")).error(), "missing field `tag`");
  EXPECT_EQ(encrypted_message_from_json(Json::array({"n"})).error(),
            "invalid length 1, expected struct EncryptedMessage with 3 elements");
  // Written keys come out in sorted order.
  EXPECT_EQ(encrypted_message_to_json({"n", "c", "t"}).dump(), R"({"ciphertext":"c","nonce":"n","tag":"t"})");
}

TEST(Answers, ExitsWrapper) {
  EXPECT_TRUE(exit_list_from_answer(Json::object()).value().exits.empty());
  EXPECT_EQ(exit_list_from_answer(Json{{"exits", nullptr}}).error(), "invalid type: null, expected a sequence");
  struct Case {
    Json current;
    std::int32_t expected;
  } cases[] = {
      {Json((1LL << 32) + 5), 0},
      {Json(INT32_MIN), INT32_MIN},
      {Json(INT32_MAX), INT32_MAX},
      {Json(static_cast<std::int64_t>(INT32_MAX) + 1), 0},
      {Json(-1), -1},
      {Json("7"), 0},
      {Json(nullptr), 0},
      {Json::parse("7.0"), 0},
      {Json(true), 0},
      {Json(INT64_MIN), 0},
      {Json(INT64_MAX), 0},
      {Json(static_cast<std::uint64_t>(INT64_MAX) + 1), 0},
      {Json(42), 42},
  };
  // current_member_id never fails: any value that is not an integer within i32 range reads as 0.
  for (const auto& c : cases)
    EXPECT_EQ(exit_list_from_answer(Json{{"current_member_id", c.current}}).value().current_member_id, c.expected)
        << c.current.dump();
  // A non-object answer also gives defaults instead of an error.
  EXPECT_EQ(exit_list_from_answer(Json::array()).value().current_member_id, 0);
}

TEST(Answers, MapsWrappers) {
  // As in ListAnswers, only the boolean false turns allowed off.
  EXPECT_TRUE(map_list_from_answer(Json::object()).value().allowed);
  EXPECT_TRUE(map_list_from_answer(Json{{"allowed", "no"}}).value().allowed);
  EXPECT_TRUE(map_list_from_answer(Json{{"allowed", nullptr}}).value().allowed);
  EXPECT_FALSE(map_list_from_answer(Json{{"allowed", false}}).value().allowed);
  EXPECT_EQ(map_list_from_answer(Json{{"maps", Json::array({1})}}).error(),
            "invalid type: integer `1`, expected struct MapEntry");
  // A missing "map" key is decoded as null.
  EXPECT_EQ(map_add_answer_entry(Json::object()).error(), "invalid type: null, expected struct MapEntry");
  EXPECT_EQ(map_add_answer_entry(Json{{"map", {{"id", 2}, {"mesh_addr", "a"}, {"lan_addr", "b"}}}}).value().id, 2);
}

}  // namespace
}  // namespace qf::client
