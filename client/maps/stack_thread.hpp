#pragma once
// What the mapping stack thread owns: the user-space interface with its
// sockets, the admission tables, the relays, and the poller through which
// LAN sockets and the other threads wake it. One cycle of the loop runs over
// this state; the clock is the caller's.

#include "client/maps/aged_table.hpp"
#include "client/maps/byte_queue.hpp"
#include "client/maps/map_key.hpp"
#include "client/maps/stack_shared.hpp"
#include "client/tcpip/interface.hpp"
#include "client/tcpip/socket_set.hpp"
#include "platform/poller.hpp"
#include "platform/tcp_socket.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qf::client {

// The log target of the stack thread's modules.
inline constexpr std::string_view kStackLog = "qf_client::stack";

using mesh0::Instant;

struct StackLimits {
  // Sockets pooled over the whole stack; a probe needs pooled + probes <= 127.
  static constexpr std::size_t kMaxPooled = 128;
  static constexpr std::size_t kMaxRelays = 128;
  // Held SYNs per key and in total (clients retransmit what is dropped).
  static constexpr std::size_t kMaxHeldPerKey = 128;
  static constexpr std::size_t kMaxHeldTotal = 1024;
  // Connections still opening per mesh source address: its held SYNs, the
  // listeners made for its SYNs and not yet taken, and its relays whose
  // handshake has not completed. A quarter of the 128 relays and pooled
  // sockets: one source leaves three quarters of the stack to the others,
  // and it takes four to fill it. A browser opens at most 6 connections per
  // host, so a user's own burst stays well below it.
  static constexpr std::size_t kOpeningPerSource = kMaxRelays / 4;
  // Relays per mesh source address, whatever their state, by the same
  // share: a source holding its connections open (a byte now and then
  // keeps them past the idle limit) takes a quarter of the relays, never
  // the whole stack.
  static constexpr std::size_t kRelaysPerSource = kMaxRelays / 4;
  // LAN probes one source may start per second. A probe is needed only for
  // an address and port without a pool (a pool lives 30 s after its last
  // SYN), so a user reaching a few hosts starts a few a second; a scan of
  // closed ports from one source costs the LAN at most 16 connects a second
  // and the negative cache at most 160 entries (16 for each of its 10 s).
  static constexpr std::size_t kProbesPerSource = 16;
  static constexpr auto kProbeWindow = std::chrono::seconds(1);
  // Negative cache entries, the oldest going first: as many as SYNs held in
  // all, room for six sources scanning at their full probe rate for the
  // whole 10 s lifetime of an entry.
  static constexpr std::size_t kMaxNegative = kMaxHeldTotal;
  // Sources whose probes of the current second are counted, the oldest
  // going first (more only when source addresses are forged).
  static constexpr std::size_t kMaxProbeSources = kMaxHeldTotal;
  static constexpr auto kNegativeTtl = std::chrono::seconds(10);
  static constexpr auto kProbeLimit = std::chrono::seconds(3);
  static constexpr auto kPoolIdle = std::chrono::seconds(30);
  static constexpr auto kRelayIdle = std::chrono::seconds(300);
  static constexpr auto kWaitBusy = std::chrono::milliseconds(200);
  static constexpr auto kWaitIdle = std::chrono::seconds(2);
  // Relay buffers: to_lan takes a chunk while it holds at most 256 KiB - 1,
  // to_mesh is read into while below 256 KiB, 16 KiB per LAN read.
  static constexpr std::size_t kToLanMax = 262143;
  static constexpr std::size_t kToMeshMax = 262144;
  static constexpr std::size_t kLanRead = 16384;
  // Each listening socket's receive and send buffers.
  static constexpr std::size_t kSocketBuffer = 65536;
};

// A LAN socket registered with the poller under its token.
struct LanLeg {
  platform::TcpStream sock;
  std::uint64_t token = 0;
};

struct UpstreamProbe {
  LanLeg leg;
  Instant started;
};

// A SYN held while its key's probe runs; one per connection (a
// retransmission replaces the copy held before it).
struct HeldSyn {
  Packet packet;
  std::uint32_t src = 0;
  std::uint16_t sport = 0;
};

// A pooled socket, with the mesh source whose SYN it was made for (while it
// listens, it counts as that source's).
struct PooledSocket {
  tcpip::SocketHandle handle;
  Instant made;
  std::uint32_t source = 0;
};

struct ListenerPool {
  std::vector<PooledSocket> sockets;
  Instant last_use;
};

// Nothing but the time a key was found unreachable (the table keeps it).
struct Unreachable {};

// The admission tables, each keyed by the SYN's mesh address and port, and
// the LAN probes each source started in its current second.
struct Admission {
  std::map<MapKey, std::vector<HeldSyn>> held_syns;
  std::size_t held_total = 0;
  std::map<MapKey, UpstreamProbe> probes;
  AgedTable<MapKey, Unreachable> negative_cache{StackLimits::kMaxNegative};
  std::map<MapKey, ListenerPool> pools;
  std::map<MapKey, std::deque<LanLeg>> spare_upstreams;
  AgedTable<std::uint32_t, std::size_t> probe_windows{StackLimits::kMaxProbeSources};

  std::size_t pooled() const;
};

// One connection a SYN opens: key, mesh source address and port.
struct ConnId {
  MapKey key;
  std::uint32_t src = 0;
  std::uint16_t sport = 0;
  auto operator<=>(const ConnId&) const = default;
};

// What one intake gathers before it acts.
struct IntakeBatch {
  std::deque<Packet> passed;
  // For each pooled key, the sources of the SYNs let through to it.
  std::map<MapKey, std::vector<std::uint32_t>> pool_syns;
  std::vector<MapKey> to_probe;
  // Made at the batch's first SYN: connections still opening per source,
  // and the connections the interface already has (or this batch let
  // through to a pool).
  std::optional<std::map<std::uint32_t, std::size_t>> opening;
  std::optional<std::set<ConnId>> live;
};

struct Relay {
  ByteQueue to_lan;
  ByteQueue to_mesh;
  Instant last_activity;
  LanLeg upstream;
  tcpip::SocketHandle handle;
  std::uint32_t source = 0;  // the mesh peer's address
  std::uint32_t mesh_addr = 0;
  std::uint32_t target_addr = 0;
  std::uint16_t port = 0;
  bool lan_eof = false;
  bool mesh_fin = false;
  bool lan_shut = false;
};

struct StackConfig {
  std::uint32_t address = 0;  // the tunnel address, host order
  std::uint8_t prefix_len = 0;
  std::uint32_t mtu = 0;
};

class StackThread {
 public:
  // Set-up: the interface with any-IP and its default route. Error: the
  // interface's text when the route cannot be added.
  static std::expected<std::unique_ptr<StackThread>, std::string> create(std::shared_ptr<platform::Poller> poller,
                                                                         std::shared_ptr<StackShared> shared,
                                                                         const StackConfig& config);
  ~StackThread();

  // One cycle at `now`, without the stop test and the wait.
  void cycle(Instant now);
  // How long the next wait may last.
  std::chrono::milliseconds wait_time(Instant now) const;
  // Waits on the poller for at most `wait_time(now)`.
  void wait(Instant now);
  // Closes every LAN socket and logs the stop.
  void stop();

  // The cycle's steps, also driven one by one by tests.
  void purge_negative_cache(Instant now);
  void intake(Instant now, const std::vector<MapRule>& rules);
  void check_probes(Instant now);
  void poll_interface(Instant now);
  void remove_pending();
  void expire_pools(Instant now);
  void accept(Instant now, const std::vector<MapRule>& rules);
  void service(Instant now, const std::vector<MapRule>& rules);
  void remove_finished();

  // Read-only views for tests and the status.
  const Admission& admission() const { return adm_; }
  const std::vector<Relay>& relays() const { return relays_; }
  const tcpip::SocketSet& sockets() const { return sockets_; }
  tcpip::SocketSet& sockets() { return sockets_; }
  const tcpip::Interface& iface() const { return iface_; }

 private:
  StackThread(std::shared_ptr<platform::Poller> poller, std::shared_ptr<StackShared> shared, const StackConfig& config,
              const tcpip::InterfaceConfig& iface_config);

  // admission
  void admit_syn(const SynInfo& syn, Packet p, Instant now, IntakeBatch& b);
  void admit_to_pool(const SynInfo& syn, Packet p, ListenerPool& pool, Instant now, IntakeBatch& b);
  void admit_to_probe(const SynInfo& syn, Packet p, Instant now, IntakeBatch& b);
  bool replace_held(const SynInfo& syn, Packet& p);
  bool hold_room(const MapKey& key) const;
  bool take_probe_budget(std::uint32_t src, Instant now);
  std::map<std::uint32_t, std::size_t>& opening(IntakeBatch& b) const;
  std::set<ConnId>& live(IntakeBatch& b) const;
  void limited();
  void top_up(const MapKey& key, const std::vector<std::uint32_t>& sources, Instant now);
  void start_probe(const MapKey& key, Instant now, const std::vector<MapRule>& rules);
  void probe_failed(const MapKey& key, UpstreamProbe& probe, Instant now);
  void probe_succeeded(const MapKey& key, UpstreamProbe probe, Instant now);
  void release_syns(const MapKey& key);
  std::optional<tcpip::SocketHandle> listener_new(const MapKey& key);
  std::expected<std::uint64_t, std::string> register_lan(platform::TcpStream& sock);
  void close_lan(LanLeg& leg);
  std::optional<LanLeg> take_spare(const MapKey& key, std::uint32_t target);

  // relays
  enum class Served : std::uint8_t { Keep, Finish };
  Served serve(Relay& r, Instant now, const std::vector<MapRule>& rules);
  void serve_lan_read(Relay& r, Instant now);
  void accept_one(tcpip::SocketHandle h, const MapKey& key, Instant now, const std::vector<MapRule>& rules);
  void reject(tcpip::SocketHandle h);

  std::shared_ptr<platform::Poller> poller_;
  std::shared_ptr<StackShared> shared_;
  StackConfig config_;
  StackDevice device_;
  tcpip::Interface iface_;
  tcpip::SocketSet sockets_;
  Admission adm_;
  std::vector<Relay> relays_;
  std::vector<std::size_t> finished_;
  std::vector<tcpip::SocketHandle> pending_removal_;
  std::uint64_t token_counter_ = 1;
};

// The clock the stack thread reads; tests move it.
using StackClock = std::function<Instant()>;

// The body of the stack thread: set-up, cycles until `stop`, the stop path.
void stack_run(std::shared_ptr<platform::Poller> poller, std::shared_ptr<StackShared> shared, StackConfig config,
               StackClock clock);

}  // namespace qf::client
