// Dial candidates, family labels, path-MTU start values and the compression
// negotiation table.
#include "mesh0/engine/engine_compress.hpp"
#include "mesh0/engine/engine_peer.hpp"
#include "mesh0/engine/engine_peer_parse.hpp"

#include <gtest/gtest.h>

namespace qf::mesh0 {
namespace {

// With no preference the IPv4 key comes first and "V6" puts IPv6 first; surrounding spaces are
// accepted, an empty key adds no candidate, and a text without a port is refused with an error
// naming the family and quoting the text.
TEST(DialCandidates, OrderLabelsAndErrors) {
  auto r = endpoint_candidates(" 192.0.2.1:51820 ", "[2001:db8::1]:51820", "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(0).label, "IPv4");
  r = endpoint_candidates("192.0.2.1:51820", "[2001:db8::1]:51820", "V6");
  EXPECT_EQ(r->at(0).label, "IPv6");
  r = endpoint_candidates("", "[2001:db8::1]:51820", "");
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).label, "IPv6");
  auto bad = endpoint_candidates("192.0.2.1", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "IPv4 端点「192.0.2.1」不合法:invalid socket address syntax");
  EXPECT_EQ(endpoint_candidates("", "x", "v6").error(), "IPv6 端点「x」不合法:invalid socket address syntax");
}

// Each text must parse whole, in either key: nothing may hide behind a NUL.
TEST(DialCandidates, TextBehindANulIsRefused) {
  using namespace std::string_view_literals;
  // Each case hides extra text after an embedded NUL in one key; `label` names the family whose
  // error must be reported, even when the other key is valid.
  struct Case {
    std::string_view endpoint, endpoint_v6;
    const char* label;  // of the key refused
  } cases[] = {
      {"203.0.113.5\0zz:80"sv, ""sv, "IPv4"}, {"203.0.113.5\0:80"sv, "[2001:db8::1]:80"sv, "IPv4"},
      {""sv, "203.0.113.5\0zz:80"sv, "IPv6"}, {"203.0.113.5:80"sv, "[2001:db8::1\0zz]:80"sv, "IPv6"},
      {""sv, "[fe80::1\0%3]:80"sv, "IPv6"},
  };
  for (const auto& c : cases) {
    auto r = endpoint_candidates(c.endpoint, c.endpoint_v6, "");
    ASSERT_FALSE(r) << c.endpoint << " / " << c.endpoint_v6;
    // Only the prefix is checked, so the parser's own message after the quoted text may vary.
    EXPECT_TRUE(r.error().starts_with(std::string(c.label) + " 端点「")) << r.error();
  }
}

// Routability depends on the host's routes, so the exact result of `candidates_routable` is not
// pinned.
TEST(DialCandidates, UnroutableListIsKeptWhole) {
  // No route to TEST-NET-1 in a test namespace without a default route is not
  // guaranteed, so only check that the filter never empties the list.
  auto r = endpoint_candidates("192.0.2.1:1", "[2001:db8::1]:1", "");
  auto kept = candidates_routable(*r);
  EXPECT_FALSE(kept.empty());
}

TEST(FamilyLabel, Table) {
  struct Case {
    const char* addr;
    const char* label;
  };
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) addresses count as v4, while ::1
  // and :: stay v6.
  for (auto c :
       {Case{"192.0.2.1:51820", "v4"}, Case{"[::ffff:192.0.2.1]:51820", "v4"}, Case{"[::192.0.2.1]:51820", "v4"},
        Case{"[::1]:51820", "v6"}, Case{"[::]:51820", "v6"}, Case{"[2001:db8::1]:1", "v6"}})
    EXPECT_EQ(sockaddr_family_label(*platform::sockaddr_parse(c.addr)), c.label) << c.addr;
}

TEST(PathMtuStart, Values) {
  EXPECT_EQ(pmtu_start(1372, false, false), 1500u);
  EXPECT_EQ(pmtu_start(1353, true, false), 1500u);
  // Pinned values: 1372 or 1353 start the probe at 1500, 512 starts it at 1280, and UINT32_MAX
  // with both flags set comes back unchanged.
  EXPECT_EQ(pmtu_start(512, false, false), 1280u);
  EXPECT_EQ(pmtu_start(UINT32_MAX, true, true), UINT32_MAX);
}

// Builds a 42-byte capability message: byte 0 is 1, byte 1 the mode, and bytes 5 and 9 the low
// bytes of `vni` and `ver`, so capability(1, 6) differs from capability(1) only in byte 5.
std::vector<std::uint8_t> capability(std::uint8_t mode, std::uint32_t vni = 5, std::uint32_t ver = 2) {
  std::vector<std::uint8_t> b(42, 0);
  b[0] = 1;
  b[1] = mode;
  b[5] = static_cast<std::uint8_t>(vni);
  b[9] = static_cast<std::uint8_t>(ver);
  return b;
}

// A 41-byte message, one byte short, counts as no capability: plain off for a local off set-up, a
// mismatch for a local on one; an on set-up meets peer mode 1 with equal vni only.
TEST(CapabilityNegotiation, Table) {
  CompressSetup on, off, failed;
  on.mode = kCompressModeOn, on.vni = 5, on.dict_version = 2;
  failed.mode = kCompressModeFailed, failed.vni = 5, failed.dict_version = 2;
  auto run = [&](const CompressSetup& l, std::vector<std::uint8_t> b) { return compress_negotiate(l, b); };
  const CompressState plain_off = CompressState::off(), mismatch = CompressState::off(CompressSkip::Kind::Mismatch);
  EXPECT_EQ(run(off, capability(2)), plain_off);
  EXPECT_EQ(run(off, capability(1)), mismatch);
  EXPECT_EQ(run(off, std::vector<std::uint8_t>(41, 1)), plain_off);
  EXPECT_EQ(run(on, std::vector<std::uint8_t>(41, 1)), mismatch);
  EXPECT_TRUE(run(on, capability(1)).on);
  EXPECT_EQ(run(on, capability(1, 6)), mismatch);
  EXPECT_EQ(run(on, capability(2)), plain_off);
  // A failed set-up (mode 255) is off, although its low bit is set.
  EXPECT_EQ(run(failed, capability(1)), mismatch);
  EXPECT_EQ(compress_state_text(plain_off), "未启用");
  EXPECT_EQ(compress_state_text(run(off, capability(1))), kCompressMismatchText);
}

}  // namespace
}  // namespace qf::mesh0
