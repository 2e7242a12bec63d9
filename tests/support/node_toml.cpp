/*
 * Builds qf-node configuration text with chained setters and writes it next to a key file;
 * TwoNodes pairs two such files, one per namespace, each naming the other node as its peer. A test
 * takes toml(1) and toml(2), adds settings, and passes both to start(), which writes n1/ and n2/
 * under a per-process temporary root and spawns the nodes. The pid array is the shared state:
 * start() fills it, stop() resets an entry to -1, and the destructor skips entries at or below
 * zero before removing the root.
 */
#include "tests/support/node_toml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "mesh0/crypto/keys.hpp"
#include "tests/support/node_process.hpp"

namespace qf::test {

namespace fs = std::filesystem;

NodeToml& NodeToml::vtep_net(std::string net) {
  vtep_net_ = std::move(net);
  return *this;
}

NodeToml& NodeToml::interface(std::string name) {
  interface_ = std::move(name);
  return *this;
}

NodeToml& NodeToml::listen_port(int port) {
  listen_port_ = port;
  return *this;
}

NodeToml& NodeToml::underlay(std::string line) {
  underlay_.push_back(std::move(line));
  return *this;
}

NodeToml& NodeToml::peer(int id, std::string pub, std::string endpoint, std::string extra) {
  peers_.push_back({id, std::move(pub), std::move(endpoint), std::move(extra)});
  return *this;
}

NodeToml& NodeToml::tail(std::string text) {
  tail_ = std::move(text);
  return *this;
}

std::string NodeToml::peer_text(int id, const std::string& pub, const std::string& endpoint,
                                const std::string& vtep_net, const std::string& extra) {
  std::string t = fmt::format("[[underlay.peers]]\nnode_id = {}\npublic_key = \"{}\"\nvtep_ip = \"{}.{}\"\n", id, pub,
                              vtep_net, id);
  if (!endpoint.empty()) t += fmt::format("endpoint = \"{}\"\n", endpoint);
  // A newline is added only when `extra` lacks one, so whatever follows starts on its own line.
  if (!extra.empty()) t += extra + (extra.back() == '\n' ? "" : "\n");
  return t;
}

std::string NodeToml::text(const fs::path& key_file) const {
  std::string t = fmt::format(
      "node_id = {0}\nrole = \"client\"\n[underlay]\nkind = \"mesh0\"\ninterface = \"{1}\"\nlisten_port = {2}\n"
      "vtep_ip = \"{3}.{0}\"\nprivate_key_file = \"{4}\"\n",
      id_, interface_, listen_port_, vtep_net_, key_file.string());
  // Extra [underlay] lines must come before the first [[underlay.peers]] header, or TOML would
  // file them under that peer.
  for (const auto& line : underlay_) t += line + "\n";
  for (const auto& p : peers_) t += peer_text(p.id, p.pub, p.endpoint, vtep_net_, p.extra);
  return t + tail_;
}

fs::path NodeToml::write(const fs::path& dir, const std::string& priv) const {
  fs::create_directories(dir);
  std::ofstream(dir / "wg.key") << priv << "\n";
  std::ofstream(dir / "node.toml.new") << text(dir / "wg.key");
  fs::rename(dir / "node.toml.new", dir / "node.toml");
  return dir / "node.toml";
}

NodeKey node_key() {
  auto kp = mesh0::keypair_generate();
  // A failed generation is recorded as a test failure, but the test goes on with empty key texts.
  EXPECT_TRUE(kp);
  return kp ? NodeKey{kp->first, kp->second} : NodeKey{};
}

TwoNodes::TwoNodes(std::string_view name, const NetNs& ns1, std::string addr1, const NetNs& ns2, std::string addr2)
    : root_(fs::temp_directory_path() / fmt::format("qf-{}-{}", name, ::getpid())),
      ns_{&ns1, &ns2},
      addr_{std::move(addr1), std::move(addr2)},
      keys_{node_key(), node_key()} {
  // Clears anything left under this root by an earlier run that had the same pid and name.
  fs::remove_all(root_);
}

TwoNodes::~TwoNodes() {
  for (int id : {1, 2}) {
    if (pid_[id - 1] <= 0) continue;
    // This is the member stop(), which also marks the slot as stopped.
    const int status = stop(id);
    if (expect_clean_exit_) {
      EXPECT_EQ(status, 0) << "node " << id;
    }
  }
  fs::remove_all(root_);
}

NodeToml TwoNodes::toml(int id) const {
  // Maps 1 to 2 and 2 to 1; ids must be 1 or 2 to index the two-entry arrays.
  const int other = 3 - id;
  return std::move(NodeToml(id).peer(other, key(other).pub, fmt::format("{}:51820", addr_[other - 1])));
}

void TwoNodes::start(const NodeToml& one, const NodeToml& two) {
  const std::string bin = std::string(QF_BIN_DIR) + "/qf-node";
  for (const NodeToml* t : {&one, &two}) {
    const int id = t->id();
    // Each file's own id, not its position in the call, picks its folder, key, namespace and pid
    // slot.
    const fs::path toml = t->write(dir(id), key(id).priv);
    pid_[id - 1] = spawn_in(*ns_[id - 1], bin, toml.string(), log(id));
  }
}

int TwoNodes::stop(int id) {
  const int status = qf::test::stop(pid_[id - 1]);
  pid_[id - 1] = -1;
  return status;
}

fs::path TwoNodes::dir(int id) const { return root_ / fmt::format("n{}", id); }

fs::path TwoNodes::log(int id) const { return root_ / fmt::format("n{}.log", id); }

std::string TwoNodes::logs() const { return slurp(log(1)) + slurp(log(2)); }

}  // namespace qf::test
