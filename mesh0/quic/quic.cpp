/*
 * Starts and stops the node's QUIC transport and decides when announced peers are dialed.
 * quic_bind checks the lane count and port, creates a self-signed certificate, the shared state
 * and a server TLS config, then starts the endpoint on listen_port+4. An announcement records the
 * peer's fingerprint and marks the peer in the announced map. Sweeps and direct connects both go
 * through start_dial, which skips keys that already have a leg or a dial in flight. The shared
 * state is guarded by separate locks for legs, dials, fingerprints and announced peers.
 */
#include "mesh0/quic/quic.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mesh0/log.hpp"
#include "mesh0/quic/quic_log.hpp"
#include "mesh0/quic/quic_endpoint.hpp"
#include "mesh0/quic/quic_tls.hpp"

namespace qf::mesh0 {
namespace {

std::expected<std::shared_ptr<QuicTlsConfig>, std::string> server_config(const QuicCert& cert,
                                                                         std::shared_ptr<QuicShared> shared) {
  // The verifier holds its own shared_ptr to the shared state.
  auto verifier = std::make_unique<PinnedClientVerifier>(std::move(shared), kQuicTlsProvider);
  auto cfg = quic_tls_config_new(true, cert.cert_der, cert.key_der, std::move(verifier));
  if (!cfg) return std::unexpected(fmt::format("QUIC 服务端配置失败:{}", cfg.error()));
  return cfg;
}

// The dial target: the key's address on the announced QUIC port, IPv4 in
// its IPv4-mapped form for the dual-stack socket.
SockAddr dial_target(const SockAddr& key, std::uint16_t quic_port) {
  SockAddr t = platform::sockaddr_v4_mapped(key);
  t.port = quic_port;
  return t;
}

void start_dial(QuicHandle& h, const SockAddr& key, const QuicPeerInfo& info, std::string alpn) {
  {
    // The legs lock is released before the dialing lock is taken; the two locks are never held
    // together here.
    std::shared_lock g(h.shared->legs_lock);
    if (h.shared->legs.contains(key)) return;
  }
  {
    std::lock_guard g(h.shared->dialing_lock);
    // A key already in the dialing list returns silently, which avoids logging a second attempt.
    if (std::find(h.shared->dialing.begin(), h.shared->dialing.end(), key) != h.shared->dialing.end()) return;
    h.shared->dialing.push_back(key);
  }
  log::info(kQuicTarget, "发起 QUIC 建联",
            {{"operation", "quic_connect"}, {"peer", platform::to_string(key)}, {"port", info.quic_port}});
  QuicDialRequest req{
      key,  dial_target(key, info.quic_port), info.fingerprint, h.cert_der, h.key_der, h.listen_port, std::move(alpn),
      false};
  h.endpoint->dial(std::move(req));
}

}  // namespace

std::expected<std::unique_ptr<QuicHandle>, std::string> quic_bind(std::uint16_t listen_port, QuicMode mode,
                                                                  std::uint8_t lanes) {
  // QUIC is refused whenever more than one lane is configured.
  if (lanes > 1) {
    return std::unexpected(fmt::format(
        "quic 与多车道(lanes={})互斥:QUIC 治丢包链路,车道治干净内网,请二选一 / quic is mutually exclusive with lanes>1",
        lanes));
  }
  // The bound keeps listen_port + 4 within 16 bits: 65531 gives 65535, and 65532 is rejected.
  if (listen_port > kQuicMaxListenPort) {
    return std::unexpected(fmt::format("QUIC 端口越界(listen_port {} 太靠上限)", listen_port));
  }
  auto h = std::make_unique<QuicHandle>();
  h->listen_port = listen_port;
  h->port = static_cast<std::uint16_t>(listen_port + kQuicPortOffset);
  h->mode = mode;
  auto cert = quic_cert_generate();
  if (!cert) return std::unexpected(fmt::format("生成 QUIC 自签证书失败:{}", cert.error()));
  h->shared = std::make_shared<QuicShared>(mode);
  // If the event cannot be created, rx_ready keeps its default and binding continues.
  if (auto ev = platform::ManualResetEvent::create()) h->shared->rx_ready = *ev;
  auto tls = server_config(*cert, h->shared);
  if (!tls) return std::unexpected(tls.error());
  auto ep = QuicEndpoint::start(h->port, h->shared, std::move(*tls));
  if (!ep) return std::unexpected(fmt::format("QUIC 监听 [::]:{} 失败:{}", h->port, ep.error()));
  h->endpoint = std::move(*ep);
  // The certificate and key move into the handle only after the endpoint starts. On an earlier
  // failure the handle is destroyed while key_der is still empty.
  h->cert_der = std::move(cert->cert_der);
  h->key_der = std::move(cert->key_der);
  h->fingerprint = cert->fingerprint;
  log::info(kQuicTarget, "QUIC 传输层已启用(§48 v1,对端未通告前全部流量仍走老路径)",
            {{"operation", "quic_bind"}, {"port", h->port}, {"mode", quic_mode_log_text(mode)}});
  return h;
}

QuicHandle::~QuicHandle() {
  quic_shutdown(*this);
  // The private key bytes are zeroed only after the transport has shut down.
  std::fill(key_der.begin(), key_der.end(), std::uint8_t{0});
}

void quic_on_announce(QuicHandle& h, const SockAddr& key, const QuicPeerInfo& info, bool dial_now, Instant now) {
  {
    std::unique_lock g(h.shared->fps_lock);
    auto& fps = h.shared->accepted_fps;
    // Each fingerprint is added once; nothing here ever removes one.
    if (std::find(fps.begin(), fps.end(), info.fingerprint) == fps.end()) fps.push_back(info.fingerprint);
  }
  {
    std::lock_guard g(h.shared->announced_lock);
    AnnouncedPeer& a = h.shared->announced[key];
    a.info = info;
    // due for the next sweep at once (the clock's origin when it reads < 60 s)
    const auto back = std::chrono::seconds(60);
    // Sixty seconds exceeds both the 30 s and the 3 s waits.
    a.last_dial = now.time_since_epoch() >= back ? now - back : Instant{};
    if (std::find(a.fingerprints.begin(), a.fingerprints.end(), info.fingerprint) == a.fingerprints.end()) {
      a.fingerprints.push_back(info.fingerprint);
    }
  }
  if (dial_now) quic_connect(h, key, info);
}

void quic_redial_sweep(QuicHandle& h, Instant now) {
  std::vector<std::pair<SockAddr, QuicPeerInfo>> due;
  {
    std::lock_guard ga(h.shared->announced_lock);
    std::shared_lock gl(h.shared->legs_lock);
    for (auto& [key, a] : h.shared->announced) {
      if (h.shared->legs.contains(key)) continue;
      const auto wait = a.redial_soon ? kQuicHalfOpenRedial : kQuicRedialInterval;
      // Dials start only after both locks are released, because start_dial takes legs_lock again.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - a.last_dial) < wait) continue;
      a.last_dial = now;
      a.redial_soon = false;
      due.emplace_back(key, a.info);
    }
  }
  for (const auto& [key, info] : due) quic_connect(h, key, info);
}

void quic_connect(QuicHandle& h, const SockAddr& key, const QuicPeerInfo& info) { start_dial(h, key, info, {}); }

void quic_connect_with_alpn_for_test(QuicHandle& h, const SockAddr& key, const QuicPeerInfo& info, std::string alpn) {
  start_dial(h, key, info, std::move(alpn));
}

void quic_shutdown(QuicHandle& h) {
  // Resetting the endpoint at the end makes any later call return here.
  if (!h.endpoint) return;
  h.endpoint->close_all();
  quic_close_wait(*h.endpoint);
  h.endpoint->stop();
  h.endpoint.reset();
}

void quic_close_wait(QuicEndpoint& endpoint) {
  const auto now = std::chrono::steady_clock::now();
  // The deadline saturates at the clock's maximum instead of overflowing.
  const auto deadline = now <= std::chrono::steady_clock::time_point::max() - kQuicCloseWait
                            ? now + kQuicCloseWait
                            : std::chrono::steady_clock::time_point::max();
  endpoint.wait_idle(deadline);
}

}  // namespace qf::mesh0
