#pragma once
// The QUIC transport of a mesh node: started by the engine when underlay.quic
// names a mode, it carries part of the mesh0 traffic to announced peers over
// pinned QUIC legs. The engine thread uses the operations below and the
// QuicShared operations (quic_send, quic_recv, quic_status); all waiting
// happens on the transport's own threads.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "mesh0/base/engine_clock.hpp"
#include "mesh0/quic/quic_cert.hpp"
#include "mesh0/quic/quic_mode.hpp"
#include "mesh0/quic/quic_shared.hpp"

namespace qf::mesh0 {

class QuicEndpoint;

inline constexpr std::uint16_t kQuicMaxListenPort = 65531;
inline constexpr std::uint16_t kQuicPortOffset = 4;
inline constexpr std::chrono::seconds kQuicRedialInterval{30};
inline constexpr std::chrono::seconds kQuicHalfOpenRedial{3};
inline constexpr std::chrono::seconds kQuicCloseWait{1};

struct QuicHandle {
  std::shared_ptr<QuicEndpoint> endpoint;  // owns the socket and the two "qf-quic" threads
  std::shared_ptr<QuicShared> shared;
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;  // PKCS#8
  Fingerprint fingerprint{};
  std::uint16_t port = 0;  // listen_port + 4
  QuicMode mode = QuicMode::Fast;
  std::uint16_t listen_port = 0;  // sent to peers in the self-report

  QuicHandle() = default;
  QuicHandle(const QuicHandle&) = delete;
  QuicHandle& operator=(const QuicHandle&) = delete;
  // Closes the transport (at most about 1 s), then stops its threads.
  ~QuicHandle();
};

// Starts the transport on [::]:listen_port+4 with a fresh certificate.
// lanes is the engine's lane count (1..4).
std::expected<std::unique_ptr<QuicHandle>, std::string> quic_bind(std::uint16_t listen_port, QuicMode mode,
                                                                  std::uint8_t lanes);

// A peer's QuicAnnounce arrived (engine thread) at `now`: pin its
// fingerprint, note the peer (due for the next sweep), and dial it when dial_now.
void quic_on_announce(QuicHandle& handle, const SockAddr& key, const QuicPeerInfo& info, bool dial_now, Instant now);
// Dials announced peers without a leg whose last sweep dial is 30 s older than `now`.
void quic_redial_sweep(QuicHandle& handle, Instant now);
// Starts a dial unless one runs or a leg exists for the key.
void quic_connect(QuicHandle& handle, const SockAddr& key, const QuicPeerInfo& info);

// Closes every connection with code 0 and reason "restart" and waits for
// them, at most 1 s. Runs once; the handle's destructor calls it.
void quic_shutdown(QuicHandle& handle);
void quic_close_wait(QuicEndpoint& endpoint);

// Test hook: dial with another ALPN than "qf-mesh0".
void quic_connect_with_alpn_for_test(QuicHandle& handle, const SockAddr& key, const QuicPeerInfo& info,
                                     std::string alpn);

}  // namespace qf::mesh0
