#pragma once
// The DNS lock-down: while a takeover is in force, every outgoing DNS
// connection (remote port 53, UDP or TCP, IPv4 and IPv6) is blocked except to
// loopback and to the permitted addresses, by filters of one dynamic
// filtering-platform session. Closing the session (or the process ending)
// lifts it.

#include "client/tunnel/ip_addr.hpp"
#include "platform/wfp.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qf::client {

// The sublayer of the lock-down: 6e2b49f1-7c04-4a3d-9f51-0d4c8a1b7e60.
inline constexpr platform::wfp::Guid kDnsSublayerKey = {0x6e, 0x2b, 0x49, 0xf1, 0x7c, 0x04, 0x4a, 0x3d,
                                                        0x9f, 0x51, 0x0d, 0x4c, 0x8a, 0x1b, 0x7e, 0x60};
inline constexpr std::uint16_t kDnsSublayerWeight = 0x8000;
inline constexpr std::uint8_t kBlockWeight = 5;    // below every permit
inline constexpr std::uint8_t kPermitWeight = 10;  // above the block
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint16_t kDnsPort = 53;

// One open session; closed (with its log line) when released.
class WfpSession {
 public:
  WfpSession() = default;
  WfpSession(platform::wfp::Engine& engine, platform::wfp::Handle handle) : engine_(&engine), handle_(handle) {}
  WfpSession(WfpSession&& o) noexcept;
  WfpSession& operator=(WfpSession&& o) noexcept;
  WfpSession(const WfpSession&) = delete;
  WfpSession& operator=(const WfpSession&) = delete;
  ~WfpSession();

  bool is_open() const { return handle_ != 0; }
  platform::wfp::Engine* engine() const { return engine_; }
  platform::wfp::Handle handle() const { return handle_; }
  // Gives up the handle without closing it.
  platform::wfp::Handle release();

 private:
  platform::wfp::Engine* engine_ = nullptr;
  platform::wfp::Handle handle_ = 0;
};

// What the lock-down lets through. The company DNS servers only through the
// tunnel adapter: a query that the routes send elsewhere (a LAN host that
// claims a company address behind a narrower route) is blocked like any
// other. The gateway's endpoint addresses leave through the physical network
// by design and are permitted on every interface.
struct DnsPermits {
  std::vector<IpAddr> via_adapter;  // the company DNS servers
  std::uint32_t adapter_index = 0;  // the tunnel adapter's interface index
  std::vector<IpAddr> anywhere;     // the gateway's endpoint addresses
};

// Opens the session and adds, in this order: the sublayer; per layer (IPv4,
// then IPv6) the block filter, the loopback permit and the permits of the
// addresses of that family in list order (those through the adapter first).
// Any failure closes the session, so nothing stays.
std::expected<WfpSession, std::string> wfp_dns_lockdown_open(
    const DnsPermits& permits, platform::wfp::Engine& engine = platform::wfp::system_engine());

// One permit of an address, with the local interface condition when
// `via_adapter` names an interface index.
std::expected<void, std::string> wfp_permit_add(WfpSession& session, platform::wfp::Layer layer, const IpAddr& address,
                                                std::uint8_t prefix, std::optional<std::uint32_t> via_adapter = {});

// Closes the session and logs the outcome; nothing for a closed session.
void wfp_session_close(WfpSession& session);

}  // namespace qf::client
