// Handshake and data packets against an independent peer written in Python
// (python3-cryptography and hashlib), both as initiator and as responder.
#include <gtest/gtest.h>

#include <sstream>

#include "mesh0/crypto/handshake.hpp"
#include "mesh0/crypto/keys.hpp"
#include "mesh0/session/session.hpp"
#include "tests/mesh0/wire/wire_test_util.hpp"
#include "tests/support/line_peer.hpp"

namespace qf::mesh0 {
namespace {

using test::hex;
using test::unhex;

// The script path is built from a directory fixed at build time.
const std::string kScript = std::string(QF_TEST_DATA_DIR) + "/crypto/noise_peer.py";

// Splits a line on whitespace; an empty line gives no words.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Expects "<word> <hex>" and returns the bytes.
std::vector<std::uint8_t> expect_line(qf::test::LinePeer& peer, const std::string& word) {
  // A line of the wrong shape fails the expectation, and an empty vector is returned.
  auto w = words(peer.receive());
  EXPECT_TRUE(w.size() == 2 && w[0] == word) << "wanted " << word;
  // "-" stands for empty bytes, mirroring hex_or_dash.
  return w.size() == 2 && w[1] != "-" ? unhex(w[1]) : std::vector<std::uint8_t>{};
}

std::string hex_or_dash(std::span<const std::uint8_t> b) { return b.empty() ? "-" : hex(b); }

// Our key is fixed; the peer's key is generated anew for each Keys, so each run uses a fresh peer.
struct Keys {
  Key32 ours = *key_decode("d3ea4TgPnIfH4PX/7ULoXTDrgIpeFQbM6j0BHkKqAoI=");
  Key32 theirs = *key_decode(keypair_generate()->second);
  Key32 ours_pub = *public_key_from_private(ours);
  Key32 theirs_pub = *public_key_from_private(theirs);
};

std::vector<std::uint8_t> payload_of(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 5);
  return p;
}

// Data both ways over an established pair, with a replay and a forgery.
void exchange_data(qf::test::LinePeer& py, Session& s) {
  const Instant now{};
  // Length 0 goes out as a keepalive, and the rest as data; 9000 is larger than 1420.
  for (std::size_t n : {0u, 1u, 20u, 1420u, 9000u}) {
    auto body = payload_of(n);
    auto type = n == 0 ? PacketType::Keepalive : PacketType::Data;
    auto pkt = session_seal_to_vec(s, type, 0, body, now);
    ASSERT_TRUE(pkt) << pkt.error();
    // Python answers "open" with three words: a label, the packet type code, and the body in hex
    // or "-".
    py.send("open " + hex(*pkt));
    auto w = words(py.receive());
    ASSERT_EQ(w.size(), 3u) << "python refused our packet of " << n << " bytes";
    EXPECT_EQ(w[1], std::to_string(packet_type_code(type)));
    EXPECT_EQ(w[2], hex_or_dash(body));

    // Python answers "seal <type> <body>" with "packet <hex>".
    py.send("seal " + std::to_string(packet_type_code(type)) + " " + hex_or_dash(body));
    auto theirs = expect_line(py, "packet");
    auto opened = session_open_to_vec(s, theirs, now);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->first.type, type);
    EXPECT_EQ(opened->second, body);
    // The same bytes again are a replay and must be refused. Then one bit flipped in the middle
    // must fail authentication.
    EXPECT_FALSE(session_open_to_vec(s, theirs, now));  // replay
    theirs[theirs.size() / 2] ^= 0x01;
    EXPECT_FALSE(session_open_to_vec(s, theirs, now));  // forgery
  }
  // "quit" ends the script; finish then yields its exit status, expected to be 0.
  py.send("quit");
}

// Each test runs twice: with the static-static DH computed in the handshake,
// and with it taken from a table computed beforehand (as the engine does).
constexpr bool kPrecomputed[] = {false, true};

const StaticDhTable* table_for(bool precomputed, StaticDhTable& table, const Keys& k) {
  if (!precomputed) return nullptr;
  // The table holds our static key's DH with the peer's one public key.
  table.sync(k.ours, std::span(&k.theirs_pub, 1));
  return &table;
}

void we_initiate(bool precomputed) {
  Keys k;
  StaticDhTable table;
  // As responder, the script needs only its private key.
  qf::test::LinePeer py({"python3", kScript, "responder", hex(k.theirs)});
  ASSERT_TRUE(py.running());
  // As initiator we get the table at construction; as responder it is given at read time.
  auto hs = precomputed ? handshake_initiator_new(*static_key_pair(k.ours), k.theirs_pub, table_for(true, table, k))
                        : handshake_initiator_new(k.ours, k.theirs_pub);
  ASSERT_TRUE(hs);
  auto m1 = handshake_write(*hs);
  ASSERT_TRUE(m1);
  py.send("msg1 " + hex(*m1));
  auto m2 = expect_line(py, "msg2");
  // Message 2 is 80 bytes, and Python then reports the initiator static key it decrypted, which
  // must be ours.
  EXPECT_EQ(m2.size(), 80u);
  EXPECT_EQ(expect_line(py, "rs"), std::vector<std::uint8_t>(k.ours_pub.begin(), k.ours_pub.end()));
  auto read = handshake_read(*hs, m2);
  ASSERT_TRUE(read) << session_error_text(read.error());
  auto keys = session_keys_derive(*hs);
  ASSERT_TRUE(keys);
  // The first id given to the session is the one the script is then told as "remote".
  Session s = session_new(10, 20, keys->send_key.bytes(), keys->recv_key.bytes(), Instant{});
  py.send("remote 10");
  exchange_data(py, s);
  EXPECT_EQ(py.finish(), 0);
}

TEST(PythonPeer, WeInitiateTheyRespond) {
  for (bool precomputed : kPrecomputed) {
    SCOPED_TRACE(precomputed ? "precomputed static DH" : "static DH in the handshake");
    we_initiate(precomputed);
  }
}

void they_initiate(bool precomputed) {
  Keys k;
  StaticDhTable table;
  // As initiator, the script also needs our public key to address message 1.
  qf::test::LinePeer py({"python3", kScript, "initiator", hex(k.theirs), hex(k.ours_pub)});
  ASSERT_TRUE(py.running());
  auto m1 = expect_line(py, "msg1");
  // Message 1 from the script has the same 128-byte size ours has.
  EXPECT_EQ(m1.size(), 128u);
  auto hs = handshake_responder_new(k.ours);
  ASSERT_TRUE(hs);
  auto read = handshake_read(*hs, m1, table_for(precomputed, table, k));
  ASSERT_TRUE(read) << session_error_text(read.error());
  EXPECT_EQ(handshake_remote_static(*hs), k.theirs_pub);
  auto m2 = handshake_write(*hs);
  ASSERT_TRUE(m2);
  py.send("msg2 " + hex(*m2));
  // The script answers "ok" once it has read message 2.
  ASSERT_EQ(py.receive(), "ok");
  auto keys = session_keys_derive(*hs);
  ASSERT_TRUE(keys);
  Session s = session_new_responder(20, 10, keys->send_key.bytes(), keys->recv_key.bytes(), Instant{});
  py.send("remote 20");

  // The responder session proves itself on the initiator's first packet.
  EXPECT_FALSE(session_seal_to_vec(s, PacketType::Keepalive, 0, {}, Instant{}));
  // The script seals an empty packet with type code 5.
  py.send("seal 5 -");
  auto first = session_open_to_vec(s, expect_line(py, "packet"), Instant{});
  ASSERT_TRUE(first) << first.error();
  // Opening that first packet marks the session confirmed.
  EXPECT_TRUE(first->first.confirmed);
  exchange_data(py, s);
  EXPECT_EQ(py.finish(), 0);
}

TEST(PythonPeer, TheyInitiateWeRespond) {
  for (bool precomputed : kPrecomputed) {
    SCOPED_TRACE(precomputed ? "precomputed static DH" : "static DH in the handshake");
    they_initiate(precomputed);
  }
}

}  // namespace
}  // namespace qf::mesh0
