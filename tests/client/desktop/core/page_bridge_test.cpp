/*
 * Tests the page bridge's pure helpers without a window or a running command. It checks which page
 * URIs are allowed, how a page message splits into a command name and an argument object, and the
 * text of replies. It also covers how --minimized is found among the arguments and how
 * command_args_read checks arguments against a command without running it. Nesting up to
 * kMaxArgsNesting is accepted, and anything deeper is refused with an error naming the offending
 * key.
 */
#include "client/desktop/core/dispatch.hpp"
#include "client/desktop/core/page_bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qf::desktop {
namespace {

TEST(PageBridge, OnlyTheEmbeddedOriginIsAllowed) {
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"qfc://app/index.html", true},
      {"qfc://app/", true},
      {"qfc://app", false},
      {"qfc://apps/index.html", false},
      {"qfc://app.evil/index.html", false},
      {"http://127.0.0.1:8080/", false},
      {"about:blank", false},
      {"QFC://app/index.html", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_uri_allowed(c.uri), c.allowed) << c.uri;
}

TEST(PageBridge, MessagesAndReplies) {
  auto m = bridge_message_parse(R"({"command":"connect","args":{"memberId":7}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, "connect");
  EXPECT_EQ(m->second, Json({{"memberId", 7}}));
  // A message without args yields an empty object rather than a failure.
  auto bare = bridge_message_parse(R"({"command":"status"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->second, Json::object());
  // Parsing fails for bad JSON, a top-level value that is not an object, a missing command, or a
  // command that is not a string.
  for (const char* bad : {"", "[]", "{", R"({"command":3})", R"({"args":{}})", "\"status\""}) {
    EXPECT_FALSE(bridge_message_parse(bad)) << bad;
  }
  EXPECT_EQ(bridge_reply_text(false, "先连接到网关,再建临时映射"),
            R"({"ok":false,"value":"先连接到网关,再建临时映射"})");
  // Object keys come out sorted, so z,a is serialized as a,z.
  EXPECT_EQ(bridge_reply_text(true, Json{{"z", 1}, {"a", 2}}), R"({"ok":true,"value":{"a":2,"z":1}})");
}

TEST(PageBridge, MinimizedIsOneExactArgumentAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  } cases[] = {
      {{"qf-desktop"}, false},
      {{"qf-desktop", "--minimized"}, true},
      {{"qf-desktop", "x", "--minimized"}, true},
      {{"--minimized"}, true},
      {{"qf-desktop", "-minimized"}, false},
      {{"qf-desktop", "--Minimized"}, false},
      {{"qf-desktop", "--minimized=1"}, false},
  };
  // Matching is exact and case-sensitive, and any position counts, argv[0] included.
  for (const auto& c : cases) EXPECT_EQ(has_minimized_arg(c.args), c.minimized) << c.args.back();
}

TEST(PageBridge, ArgumentReadingWithoutRunning) {
  // connect needs both memberId and fullTunnel; when fullTunnel is missing, the error names it.
  EXPECT_TRUE(command_args_read("connect", {{"memberId", 0}, {"fullTunnel", false}}));
  auto r = command_args_read("connect", {{"memberId", 0}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("fullTunnel"), std::string::npos);
  // Command names are case-sensitive, so "Status" gets the not-found text.
  auto nf = command_args_read("Status", Json::object());
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error(), command_not_found_text("Status"));
}

// `depth` arrays around `inner`.
std::string nested(std::size_t depth, std::string_view inner = "7") {
  // For example, nested(2) gives "[[7]]" and nested(1, "{}") gives "[{}]".
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// A hostile page message nested 200,000 deep (about 400 KB) is read without
// recursion (a copy of it used to overflow the main loop's stack) and
// refused with the argument error naming its key; nesting up to the bound is
// read as usual.
TEST(PageBridge, DeepNestingIsReadWithoutRecursionAndRefused) {
  constexpr std::size_t kDeep = 200'000;
  const std::size_t inside = kMaxArgsNesting - 1;  // levels allowed inside the argument object
  struct Case {
    std::string message;
    const char* refused_key;  // nullptr: accepted
  } cases[] = {
      {R"({"command":"connect","args":{"memberId":)" + nested(kDeep) + R"(,"fullTunnel":true}})", "memberId"},
      {R"({"command":"connect","args":{"fullTunnel":true,"memberId":7,"zz":)" + nested(kDeep) + "}}", "zz"},
      {R"({"args":{"a":)" + nested(kDeep, "{}") + R"(},"command":"status"})", "a"},
      {R"({"command":"status","args":)" + nested(kDeep) + "}", "args"},
      {R"({"command":"status","args":{"x":)" + nested(inside) + "}}", nullptr},
      {R"({"command":"status","args":{"x":)" + nested(inside + 1) + "}}", "x"},
      {R"({"command":"status","args":)" + nested(kMaxArgsNesting) + "}", nullptr},
      {R"({"command":"status","args":)" + nested(kMaxArgsNesting + 1) + "}", "args"},
  };
  // Every message must still parse despite its depth; the refusal comes from command_args_read. A
  // value under a key in args may hold kMaxArgsNesting - 1 arrays, because the args object counts
  // as one level. args itself may be kMaxArgsNesting arrays deep, and one more is refused under
  // the key "args".
  for (const auto& c : cases) {
    auto m = bridge_message_parse(c.message);
    ASSERT_TRUE(m) << c.message.substr(0, 80);
    auto r = command_args_read(m->first, m->second);
    if (!c.refused_key) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.refused_key;
    EXPECT_EQ(r.error(),
              fmt::format("命令 {} 的参数 {} 不对:嵌套超过 {} 层", m->first, c.refused_key, kMaxArgsNesting));
  }
}

}  // namespace
}  // namespace qf::desktop
