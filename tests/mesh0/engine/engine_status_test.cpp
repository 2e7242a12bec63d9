// The status file: sorted keys, null cases, per-peer values, and the file
// written through a fresh temporary file.
#include "tests/mesh0/engine/engine_fixture.hpp"

#include "mesh0/engine/engine_status.hpp"
#include "tests/support/log_capture.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qf::mesh0::test {
namespace {

TEST(StatusPeerEntry, ValuesAndPathRule) {
  PeerState p;
  p.node_id = 7;
  p.endpoint.last_rx_ms = 10000;
  p.compress.counters.tx_compressed_bytes = 1000;
  p.compress.counters.tx_compressed_wire_bytes = 400;
  p.pmtu.path_mtu = 1400;  // not trusted: the last cycle had no acknowledgement
  StatusPeerRecord r{&p, std::nullopt, 0, std::nullopt, std::nullopt, 12500};
  auto j = status_peer_entry(r);
  EXPECT_EQ(j["last_handshake_secs"], 2);
  EXPECT_EQ(j["tx_saved_bytes"], 600);
  EXPECT_EQ(j["tx_saved_pct"], 60);
  EXPECT_TRUE(j["path_mtu"].is_null());
  EXPECT_EQ(j["path"], "");
  EXPECT_EQ(j["family"], "");
  EXPECT_EQ(j["public_key"], "");
  EXPECT_EQ(j.begin().key(), "arq");
  r.relay_effective = 9;
  j = status_peer_entry(r);
  EXPECT_EQ(j["path"], "relay");
  EXPECT_EQ(j["relay_via"], "9");
  r.endpoint = *platform::sockaddr_parse("[::ffff:192.0.2.1]:51820");
  j = status_peer_entry(r);
  EXPECT_EQ(j["path"], "direct");
  EXPECT_EQ(j["family"], "v4");
  p.endpoint.last_rx_ms = 0;
  EXPECT_TRUE(status_peer_entry(r)["last_handshake_secs"].is_null());
}

TEST_F(EnginePair, SnapshotKeysSortedAndFileWritten) {
  connect();
  auto j = status_snapshot(*a.engine, t0);
  auto text = status_serialise(j);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_LT(text.find("\"arq_ack_rx\""), text.find("\"arq_ack_tx\""));
  EXPECT_LT(text.find("\"compress\""), text.find("\"decrypt_failed\""));
  EXPECT_TRUE(j["quic"].is_null());
  EXPECT_TRUE(j["learn"].is_null());
  // The first probe (the ceiling) passes on loopback: the path is measured.
  EXPECT_EQ(j["path_mtu_worst"], a.engine->peers.begin()->second.pmtu.ceiling);
  EXPECT_EQ(j["compress"], "未启用");
  EXPECT_EQ(j["tun_read_hist"].size(), 6u);
  ASSERT_EQ(j["peers"].size(), 1u);
  EXPECT_EQ(j["peers"][0]["endpoint"], fmt::format("127.0.0.1:{}", b.port));
  EXPECT_EQ(j["peers"][0]["path"], "direct");
  StatusFolder status;
  status_file_write(status, dir, text);
  std::ifstream f(dir / "mesh0.json");
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), text);
  EXPECT_FALSE(std::filesystem::exists(dir / "mesh0.json.tmp"));
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The status folder is opened at the first write and kept: swapped for a
// link afterwards, the file still goes into the folder opened, and nothing
// into the link's target. A link standing there at the first write is
// refused once, with a warning, and nothing is written anywhere.
TEST(StatusFile, WrittenOnlyIntoTheFolderOpenedFirst) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / fmt::format("qf-status-folder-{}", ::getpid());
  fs::create_directories(root / "status");
  fs::create_directories(root / "target");
  StatusFolder status;
  status_file_write(status, root / "status", "one");
  EXPECT_EQ(file_text(root / "status/mesh0.json"), "one");
  fs::rename(root / "status", root / "moved");
  fs::create_directory_symlink(root / "target", root / "status");
  status_file_write(status, root / "status", "two");
  EXPECT_EQ(file_text(root / "moved/mesh0.json"), "two");
  EXPECT_FALSE(fs::exists(root / "moved/mesh0.json.tmp"));
  EXPECT_TRUE(fs::is_empty(root / "target"));

  {
    qf::test::LogCapture log;
    StatusFolder linked;
    for (const char* text : {"one", "two", "three"}) status_file_write(linked, root / "status", text);
    EXPECT_TRUE(linked.refused);
    EXPECT_TRUE(fs::is_empty(root / "target"));
    EXPECT_EQ(log.count((root / "status").string() + " 是符号链接,拒绝使用:不写状态文件 mesh0.json"), 1u);
  }

  // A folder not there yet is looked for again at the next write.
  StatusFolder later;
  status_file_write(later, root / "later", "one");
  fs::create_directory(root / "later");
  status_file_write(later, root / "later", "two");
  EXPECT_EQ(file_text(root / "later/mesh0.json"), "two");
  fs::remove_all(root);
}

}  // namespace
}  // namespace qf::mesh0::test
