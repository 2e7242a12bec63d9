#pragma once
// Test support: node.toml files for qf-node, and two running nodes that name
// each other (the shape of most namespace tests).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/netns.hpp"

namespace qf::test {

// A client node's node.toml: node_id, [underlay] with the key file, its
// peers, then whatever tables follow. Addresses inside the mesh are
// "<vtep_net>.<node id>".
class NodeToml {
 public:
  explicit NodeToml(int id) : id_(id) {}

  NodeToml& vtep_net(std::string net);
  NodeToml& interface(std::string name);
  NodeToml& listen_port(int port);
  // One more "key = value" line of [underlay].
  NodeToml& underlay(std::string line);
  // One [[underlay.peers]] entry; no endpoint line when `endpoint` is empty;
  // `extra` lines go into its table.
  NodeToml& peer(int id, std::string pub, std::string endpoint, std::string extra = "");
  // Text after the peers (further peer entries, a [compress] table).
  NodeToml& tail(std::string text);

  int id() const { return id_; }
  std::string text(const std::filesystem::path& key_file) const;
  // `<dir>/wg.key` with `priv`, and `<dir>/node.toml` written whole through a
  // rename (a running node never reads half of it). Returns the toml path.
  std::filesystem::path write(const std::filesystem::path& dir, const std::string& priv) const;

  // One [[underlay.peers]] entry as text.
  static std::string peer_text(int id, const std::string& pub, const std::string& endpoint, const std::string& vtep_net,
                               const std::string& extra = "");

 private:
  struct Peer {
    int id;
    std::string pub, endpoint, extra;
  };
  int id_;
  std::string vtep_net_ = "10.78.0", interface_ = "qfm0", tail_;
  int listen_port_ = 51820;
  std::vector<std::string> underlay_;
  std::vector<Peer> peers_;
};

// A fresh key pair as base64 texts.
struct NodeKey {
  std::string pub, priv;
};
NodeKey node_key();

// qf-node 1 in `ns1` and qf-node 2 in `ns2`, each with the other as its one
// peer at "<its address>:51820". Files live in a fresh temporary folder,
// removed at the end: n<id>/node.toml, n<id>.log.
class TwoNodes {
 public:
  TwoNodes(std::string_view name, const NetNs& ns1, std::string addr1, const NetNs& ns2, std::string addr2);
  ~TwoNodes();
  TwoNodes(const TwoNodes&) = delete;
  TwoNodes& operator=(const TwoNodes&) = delete;

  // Node `id`'s file with the other node as its peer, ready for more.
  NodeToml toml(int id) const;
  // Writes both files and starts both nodes.
  void start(const NodeToml& one, const NodeToml& two);
  // Stops node `id`; its exit status (-1 when killed by a signal).
  int stop(int id);
  // Also expect exit status 0 from the nodes still running at the end.
  void expect_clean_exit() { expect_clean_exit_ = true; }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dir(int id) const;
  std::filesystem::path log(int id) const;
  std::string logs() const;  // both logs, for failure messages
  const NodeKey& key(int id) const { return keys_[id - 1]; }

 private:
  std::filesystem::path root_;
  const NetNs* ns_[2];
  std::string addr_[2];
  NodeKey keys_[2];
  pid_t pid_[2] = {-1, -1};
  bool expect_clean_exit_ = false;
};

}  // namespace qf::test
