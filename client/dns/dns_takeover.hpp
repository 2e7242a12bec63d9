#pragma once
// The DNS takeover of a full-tunnel run: the company DNS servers on the
// tunnel adapter, interface metric 1, the DNS lock-down, a flushed resolver
// cache and a reverse check that an outside resolver no longer answers. Every
// failure ends in Bypass with a reason; DNS problems never stop the tunnel.

#include "client/dns/wfp.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::client {

// The name the reverse check asks outside resolvers for when no other name
// is given (always, for the tunnel run): a public host name that every
// resolver with an upstream answers. The leak probe uses it when the
// controller is addressed by IP.
inline constexpr std::string_view kDnsProbeName = "www.example.com";

// What the run hands to one start; read only.
struct DnsSettings {
  std::vector<std::string> allow;           // the gateway's endpoint addresses, permitted by the lock-down
  std::vector<std::string> servers;         // the company DNS servers as the controller listed them
  std::string adapter;                      // the tunnel adapter's name (copied into the takeover)
  std::string vtep_ip;                      // the tunnel's own mesh address (kept for reference)
  std::optional<std::string> probe_domain;  // name for the reverse check; the run passes none
  std::uint32_t if_index = 0;               // the tunnel adapter's interface index; 0: none
};

// What a takeover must undo. Restored exactly once: by dns_guard_restore or,
// when that never ran, on release. A moved-from guard restores nothing;
// assigning over a guard that is still armed restores it first.
class DnsGuard {
 public:
  DnsGuard() = default;
  DnsGuard(std::optional<WfpSession> session, std::uint32_t index)
      : wfp(std::move(session)), if_index(index), armed_(true) {}
  DnsGuard(DnsGuard&& o) noexcept;
  DnsGuard& operator=(DnsGuard&& o) noexcept;
  DnsGuard(const DnsGuard&) = delete;
  DnsGuard& operator=(const DnsGuard&) = delete;
  ~DnsGuard();

  std::optional<WfpSession> wfp;  // the open lock-down; taken out when restored
  std::uint32_t if_index = 0;

  bool armed() const { return armed_; }

 private:
  friend void dns_guard_restore(DnsGuard& guard);
  bool armed_ = false;
};

enum class DnsTakeoverState : std::uint8_t {
  Bypass = 0,    // not taken over: the system resolvers are used, reason set
  Pending = 1,   // adapter DNS and lock-down in force, not yet verified
  Verified = 2,  // the leak probe was answered through the tunnel
};

// The DNS state of one tunnel run. Move only; releasing it restores a guard
// it still holds.
struct DnsTakeover {
  std::optional<DnsGuard> guard;     // present while Pending or Verified
  std::string reason;                // why DNS is not taken over; empty when it is
  std::vector<std::string> servers;  // company IPv4 servers taken over (canonical), in the controller's order
  std::string adapter;               // the adapter's name when taken over
  DnsTakeoverState state = DnsTakeoverState::Bypass;
};

// Bypass with reason "未开全隧道": the run's placeholder.
DnsTakeover dns_takeover_off();

// Decides and applies the takeover; Pending with the guard, or Bypass with
// the reason (logged as a warning where it is a failure of the takeover).
DnsTakeover dns_takeover_start(const DnsSettings& settings,
                               platform::wfp::Engine& engine = platform::wfp::system_engine());

// The apply steps for the company IPv4 servers (canonical texts): adapter
// DNS, metric 1, lock-down, cache flush, reverse check. The guard, or the
// error text; what is left behind on an error is described at each step.
std::expected<DnsGuard, std::string> dns_takeover_apply(const DnsSettings& settings,
                                                        std::span<const std::string> servers,
                                                        platform::wfp::Engine& engine = platform::wfp::system_engine());

// Lifts the lock-down, resets the adapter's DNS and flushes the resolver
// cache; never fails (errors only logged at debug). Does nothing the second
// time.
void dns_guard_restore(DnsGuard& guard);

// A takeover not in Bypass: guard taken out and restored, state Bypass;
// reason and servers untouched. A Bypass takeover is left as it is.
void dns_takeover_rollback(DnsTakeover& takeover);

// One line per state: "DNS 未接管,域名查询可能被污染({reason})",
// "DNS 配置已下({servers}),等数据面起来后验证", "DNS 已接管:{servers},域名查询经隧道".
std::string dns_takeover_status_text(const DnsTakeover& takeover);

// The scripts and commands of the takeover, for the journal checks of tests.
std::string dns_set_servers_script(std::uint32_t if_index, std::span<const std::string> servers);
std::string dns_reset_servers_script(std::uint32_t if_index);
std::string dns_other_servers_script(std::uint32_t if_index);
std::string dns_default_next_hop_script();

}  // namespace qf::client
