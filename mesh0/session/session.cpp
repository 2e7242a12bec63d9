/*
 * Seals outgoing data-plane packets and opens incoming ones for a single Session, updating its
 * counters and statistics as it goes. Sealing runs seal_precheck, appends header and payload to
 * the caller's buffer, and encrypts the payload in place. The header is the associated data and
 * the send counter is the nonce; the tag follows, and only then does the counter advance. Opening
 * runs open_precheck, including a too-old test against the highest authenticated counter before
 * any decryption, then aead_open, then the replay window, so only authenticated counters reach the
 * window. The _to_vec variants wrap both paths with a fresh, pre-sized buffer.
 */
#include "mesh0/session/session.hpp"

#include <fmt/format.h>

#include "mesh0/crypto/aead.hpp"

namespace qf::mesh0 {

std::string session_state_debug(SessionState s) {
  using K = SessionState::Kind;
  switch (s.kind) {
    case K::Idle: return "Idle";
    case K::InitSent: return fmt::format("InitSent {{ retries: {} }}", s.retries);
    case K::ResponseSent: return "ResponseSent";
    case K::Established: return "Established";
    case K::Rekeying: return fmt::format("Rekeying {{ retries: {} }}", s.retries);
    case K::Dead: return "Dead";
  }
  // Reached only for a kind value outside the listed enumerators, which then prints as Dead.
  return "Dead";
}

namespace {

// Initiator and responder sessions differ only in the state kind. All three timestamps start at
// now, and every counter and the window start empty.
Session make_session(std::uint32_t local_index, std::uint32_t remote_index, const Key32& send_key,
                     const Key32& recv_key, Instant now, SessionState::Kind kind) {
  Session s;
  s.state = SessionState{kind, 0};
  s.created_at = s.last_activity = s.established_at = now;
  s.send_key = SecretKey(send_key);
  s.recv_key = SecretKey(recv_key);
  s.local_index = local_index;
  s.remote_index = remote_index;
  return s;
}

// Checks run in order: sealable state, non-handshake type, counter exhaustion, counter regression.
// Only the last one changes the session, by raising tx_counter_regressions.
std::expected<void, std::string> seal_precheck(Session& s, PacketType type) {
  if (!session_can_seal(s))
    return std::unexpected(
        fmt::format("会话尚未建立(当前状态 {}),无法发送数据 —— 请先完成握手", session_state_debug(s.state)));
  if (packet_type_is_handshake(type))
    return std::unexpected(fmt::format("报文类型 {} 不是数据面报文,握手报文请走握手流程发送", type));
  // Refusing the all-ones counter means counter + 1 in session_seal can never wrap to 0.
  if (s.next_send_counter == kCounterExhausted)
    return std::unexpected(
        std::string("发送计数器已耗尽(2^64-1),继续发送会复用 AEAD nonce(可直接解出明文并伪造报文),"
                    "已硬拒绝发送 —— 必须重新握手换一把新密钥才能继续"));
  // has_sent keeps the very first seal from counting as a regression, since then last_sent_counter
  // and next_send_counter are both 0 and 0 >= 0 holds.
  if (s.has_sent && s.last_sent_counter >= s.next_send_counter) {
    ++s.tx_counter_regressions;
    return std::unexpected(
        fmt::format("发送序号回退({} ≤ 已发出的 {}),已拒绝封包 —— 这是 nonce 即将重用的硬信号,"
                    "说明会话状态被并发/逻辑错误破坏,必须重新握手",
                    s.next_send_counter, s.last_sent_counter));
  }
  return {};
}

}  // namespace

Session session_new(std::uint32_t local_index, std::uint32_t remote_index, const Key32& send_key, const Key32& recv_key,
                    Instant now) {
  return make_session(local_index, remote_index, send_key, recv_key, now, SessionState::Kind::Established);
}

Session session_new_responder(std::uint32_t local_index, std::uint32_t remote_index, const Key32& send_key,
                              const Key32& recv_key, Instant now) {
  return make_session(local_index, remote_index, send_key, recv_key, now, SessionState::Kind::ResponseSent);
}

std::expected<std::pair<std::size_t, std::size_t>, std::string> session_seal(Session& s, PacketType type,
                                                                             std::uint8_t flags,
                                                                             std::span<const std::uint8_t> payload,
                                                                             Instant now,
                                                                             std::vector<std::uint8_t>& out) {
  if (auto ok = seal_precheck(s, type); !ok) return std::unexpected(ok.error());
  // The packet is appended after whatever out already holds, and the returned offset is relative
  // to out's start.
  const std::size_t start = out.size();
  const std::uint64_t counter = s.next_send_counter;
  header_append(out, Header{type, flags, s.remote_index, counter});
  out.insert(out.end(), payload.begin(), payload.end());
  // Both spans are taken after the last insert that precedes encryption, because each insert may
  // reallocate and move out's data.
  std::span<const std::uint8_t> ad(out.data() + start, kHeaderLen);
  std::span<std::uint8_t> body(out.data() + start + kHeaderLen, payload.size());
  auto tag = aead_seal(s.send_key.bytes(), counter, ad, body);
  // resize(start) drops the header and payload already appended. The counter has not advanced yet,
  // so a failed seal leaves no trace.
  if (!tag) {
    out.resize(start);
    return std::unexpected(fmt::format("mesh0 封包失败:{}", session_error_text(tag.error())));
  }
  out.insert(out.end(), tag->begin(), tag->end());
  // Header, payload and tag: a 100-byte payload gives 16 + 100 + 16 = 132.
  const std::size_t len = out.size() - start;
  s.next_send_counter = counter + 1;
  s.has_sent = true;
  s.last_sent_counter = counter;
  s.last_activity = now;
  ++s.tx_packets;
  s.tx_bytes += len;
  return std::pair{start, len};
}

std::expected<std::vector<std::uint8_t>, std::string> session_seal_to_vec(Session& s, PacketType type,
                                                                          std::uint8_t flags,
                                                                          std::span<const std::uint8_t> payload,
                                                                          Instant now) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + kMinSealedLen);
  auto r = session_seal(s, type, flags, payload, now, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

namespace {

// Each rejection raises exactly one session counter and returns its text; nothing else is touched.
std::expected<Header, std::string> open_precheck(Session& s, std::span<const std::uint8_t> p) {
  auto h = header_parse(p);
  if (!h) {
    ++s.header_errors;
    return std::unexpected(header_parse_failure_text(h.error()));
  }
  if (packet_type_is_handshake(h->type)) {
    ++s.header_errors;
    return std::unexpected(fmt::format("收到 {} 报文,它属于握手流程而不是会话数据面,已丢弃", h->type));
  }
  if (h->receiver_index != s.local_index) {
    ++s.index_mismatches;
    return std::unexpected(
        fmt::format("报文的 receiver_index={} 与本会话 local_index={} 不符,已丢弃(可能是发给同机另一条会话的包)",
                    h->receiver_index, s.local_index));
  }
  // A header parsed, so at least 16 bytes exist, but a 20-byte packet still has no room for the
  // 16-byte tag and is counted as an integrity failure.
  if (p.size() < kMinSealedLen) {
    ++s.integrity_failures;
    return std::unexpected(session_error_text(SessionError::integrity()));
  }
  // A cheap pre-decryption drop. With highest_received 2148, counter 100 differs by 2048 >= 2048
  // and is discarded, while counter 101 goes on. Counters above the highest skip this test, and so
  // does everything before the first authenticated packet.
  if (!s.none_received && h->counter <= s.highest_received && s.highest_received - h->counter >= kReplayWindowBits) {
    ++s.replay_too_old;
    return std::unexpected(fmt::format("报文序号 {} 过旧(已认证右沿 {},防重放窗口 {} 位),已在解密前丢弃", h->counter,
                                       s.highest_received, kReplayWindowBits));
  }
  return *h;
}

// The Duplicate verdict leaves the switch through break and is handled after it, alongside any
// other value.
std::expected<void, std::string> window_check(Session& s, std::uint64_t counter) {
  switch (replay_check(s.window, counter)) {
    case ReplayVerdict::Accepted: return {};
    case ReplayVerdict::TooOld:
      ++s.replay_too_old;
      return std::unexpected(fmt::format("报文序号 {} 过旧(防重放窗口 {} 位),已丢弃", counter, kReplayWindowBits));
    case ReplayVerdict::Duplicate: break;
  }
  ++s.replay_duplicates;
  return std::unexpected(fmt::format("检测到重放报文(序号 {} 已经收过),已丢弃", counter));
}

}  // namespace

std::expected<Opened, std::string> session_open(Session& s, std::span<const std::uint8_t> packet, Instant now,
                                                std::vector<std::uint8_t>& out) {
  auto h = open_precheck(s, packet);
  if (!h) {
    out.clear();
    return std::unexpected(h.error());
  }
  // The whole header is authenticated, so a changed index, type, flags or counter makes the open
  // fail.
  auto opened = aead_open(s.recv_key.bytes(), h->counter, packet.first(kHeaderLen), packet.subspan(kHeaderLen), out);
  if (!opened) {
    ++s.integrity_failures;
    return std::unexpected(session_error_text(opened.error()));
  }
  // The window is consulted only after authentication, so a forged packet cannot mark a counter as
  // received or push the window forward.
  if (auto w = window_check(s, h->counter); !w) {
    out.clear();
    return std::unexpected(w.error());
  }
  // highest_received tracks the window's right edge so that open_precheck can run its too-old test
  // without touching the window.
  if (s.none_received || s.highest_received < h->counter) {
    s.highest_received = h->counter;
    s.none_received = false;
  }
  s.last_activity = now;
  ++s.rx_packets;
  s.rx_bytes += packet.size();
  // Only the first packet opened in ResponseSent reports confirmed; later packets find the session
  // already Established.
  const bool confirmed = s.state.kind == SessionState::Kind::ResponseSent;
  if (confirmed) s.state = SessionState{SessionState::Kind::Established, 0};
  return Opened{h->type, h->flags, confirmed};
}

std::expected<std::pair<Opened, std::vector<std::uint8_t>>, std::string> session_open_to_vec(
    Session& s, std::span<const std::uint8_t> packet, Instant now) {
  std::vector<std::uint8_t> out;
  // The plaintext is the packet minus header and tag. Anything 32 bytes or shorter reserves 0, and
  // shorter ones fail the precheck anyway.
  out.reserve(packet.size() > kMinSealedLen ? packet.size() - kMinSealedLen : 0);
  auto r = session_open(s, packet, now, out);
  if (!r) return std::unexpected(r.error());
  return std::pair{*r, std::move(out)};
}

}  // namespace qf::mesh0
