/*
 * Binds the mesh UDP socket, dual-stack IPv6 first and IPv4-only when that fails, and turns the
 * platform socket's sends and receive into the string or UdpSendError results the mesh uses. Every
 * send first passes its destination through udp_destination, so IPv4 peers are mapped when the
 * socket is IPv6. udp_send_gso checks the run with udp_gso_check, tries one segmented send while
 * segmented_send_ok holds, and otherwise falls back to one batched call, clearing the flag on
 * refusals that would repeat. sockaddr_canonical folds mapped and compatible IPv6 forms into IPv4,
 * so that sockaddr_same matches a peer seen through either family.
 */
#include "mesh0/device/transport.hpp"

#include "platform/sys_error.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

using platform::SockError;
using platform::UdpSocket;

struct BindFailure {
  std::string reason;
};

// The dual-stack socket: [::]:port with IPV6_V6ONLY off.
std::expected<UdpSocket, std::string> bind_dual_stack(std::uint16_t port) {
  auto s = UdpSocket::create(SockAddr::Family::V6);
  if (!s) return std::unexpected(fmt::format("socket(AF_INET6) 失败:WSA {}", s.error().code));
  // A failure here is returned rather than ignored, so udp_bind falls back to an IPv4 socket
  // instead of keeping one that receives only IPv6.
  if (auto r = s->set_v6only(false); !r) {
    return std::unexpected(
        fmt::format("setsockopt(IPV6_V6ONLY=0) 失败:WSA {} —— 这个 socket 只能收 v6", r.error().code));
  }
  if (auto r = s->bind(SockAddr::v6({}, port)); !r) {
    return std::unexpected(fmt::format("绑定 [::]:{} 失败:WSA {} —— 端口可能已被占用", port, r.error().code));
  }
  return std::move(*s);
}

// The IPv4-only fallback on 0.0.0.0. Creation and bind failures both go through fail, so either
// message names the address being bound.
std::expected<UdpSocket, std::string> bind_v4(std::uint16_t port) {
  auto addr = SockAddr::v4({0, 0, 0, 0}, port);
  auto fail = [&](const SockError& e) {
    return std::unexpected(
        fmt::format("绑定 UDP 监听地址 {} 失败:{} —— 端口可能已被占用", platform::to_string(addr), e.text()));
  };
  auto s = UdpSocket::create(SockAddr::Family::V4);
  if (!s) return fail(s.error());
  if (auto r = s->bind(addr); !r) return fail(r.error());
  return std::move(*s);
}

// An address that cannot be read counts as not IPv6, so destinations are then sent unmapped.
bool local_is_v6(const UdpSocket& s) {
  auto a = s.local_addr();
  return a && a->is_v6();
}

std::string send_failed(const SockAddr& to, const SockError& e) {
  return fmt::format("向 {} 发送 UDP 报文失败:{}", platform::to_string(to), e.text());
}

// True when the first n bytes of the address are zero; the callers here pass 10 and 12, both
// within the 16 bytes.
bool all_zero(const platform::Ipv6Bytes& a, std::size_t n) {
  return std::all_of(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

SockAddr udp_destination(const UdpTransport& t, const SockAddr& to) {
  return to.is_v4() && t.is_v6 ? platform::sockaddr_v4_mapped(to) : to;
}

// MsgTooLarge carries no message of its own, so its text is the fixed constant.
std::string UdpSendError::text() const { return kind == Kind::MsgTooLarge ? std::string(kMsgTooLargeText) : message; }

// The IPv4 socket is tried only when dual stack fails. When both fail, only the IPv4 error is
// returned, and the dual-stack reason is lost.
std::expected<UdpTransport, std::string> udp_bind(std::uint16_t listen_port) {
  UdpTransport t;
  auto dual = bind_dual_stack(listen_port);
  if (dual) {
    t.bind_addr = SockAddr::v6({}, listen_port);
    t.socket = std::move(*dual);
    t.dual_stack = true;
  } else {
    auto v4 = bind_v4(listen_port);
    if (!v4) return std::unexpected(v4.error());
    t.bind_addr = SockAddr::v4({0, 0, 0, 0}, listen_port);
    t.socket = std::move(*v4);
    t.note = fmt::format("{},已回落为仅 IPv4 监听", dual.error());
  }
  // Read from the bound socket rather than inferred from which branch ran.
  t.is_v6 = local_is_v6(t.socket);
  return t;
}

std::expected<void, std::string> udp_set_nonblocking(UdpTransport& t, bool on) {
  if (auto r = t.socket.set_nonblocking(on); !r) {
    return std::unexpected(fmt::format("设置 UDP socket 非阻塞({})失败:{}", on, r.error().text()));
  }
  return {};
}

std::expected<std::size_t, std::string> udp_send_to(UdpTransport& t, Bytes datagram, const SockAddr& to,
                                                    SendStop* stop) {
  auto r = t.socket.send_to(datagram, udp_destination(t, to));
  if (!r) {
    // A single datagram either went out or did not, so sent is always 0 here and only would_block
    // depends on the error kind.
    if (stop) *stop = {0, r.error().kind == SockError::Kind::WouldBlock};
    return std::unexpected(send_failed(to, r.error()));
  }
  return *r;
}

std::expected<std::size_t, UdpSendError> udp_send_packet(UdpTransport& t, Bytes datagram, const SockAddr& to) {
  auto r = t.socket.send_to_unfragmented(datagram, udp_destination(t, to));
  if (r) return *r;
  // MsgTooLong is the only error kind turned into MsgTooLarge; every other error becomes Failed
  // with a message.
  if (r.error().kind == SockError::Kind::MsgTooLong) return std::unexpected(UdpSendError::msg_too_large());
  return std::unexpected(UdpSendError::failed(send_failed(to, r.error())));
}

std::expected<std::optional<UdpRecv>, std::string> udp_recv_from(UdpTransport& t, std::span<std::uint8_t> buf) {
  auto r = t.socket.recv_from(buf);
  if (r) return UdpRecv{r->len, r->from};
  auto kind = r.error().kind;
  // Refused reports an ICMP error from an earlier send, not a waiting datagram, so it reads as
  // nothing to receive, like WouldBlock.
  if (kind == SockError::Kind::WouldBlock || kind == SockError::Kind::Refused) return std::optional<UdpRecv>{};
  if (kind == SockError::Kind::MsgTooLong) return UdpRecv{0, SockAddr{}, true};
  return std::unexpected(fmt::format("接收 UDP 报文失败:{}", r.error().text()));
}

std::uint16_t udp_local_port(const UdpTransport& t) {
  auto a = t.socket.local_addr();
  return a ? a->port : 0;
}

// Example with seg_size 1200: lengths 1200, 1200, 700 pass (total 3100); 1200, 700, 1200 fails at
// index 1; 1200, 1300 fails on the last segment; 55 segments of 1200 pass the count check but
// their total, 66000, is above 65535.
std::expected<void, std::string> udp_gso_check(std::span<const Bytes> segments, std::uint16_t seg_size) {
  if (segments.empty()) return std::unexpected(std::string("GSO 发送:段列表为空"));
  if (seg_size == 0) return std::unexpected(std::string("GSO 发送:seg_size 不能为 0"));
  if (segments.size() > kGsoMaxSegments) {
    return std::unexpected(
        fmt::format("GSO 发送:段数 {} 超过内核上限 UDP_MAX_SEGMENTS={}", segments.size(), kGsoMaxSegments));
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::size_t len = segments[i].size();
    total += len;
    if (i + 1 < segments.size() && len != seg_size) {
      return std::unexpected(fmt::format(
          "GSO 发送:第 {} 段长 {} ≠ seg_size {} —— 只有等长 run 才能用 UDP_SEGMENT,混合大小请逐发", i, len, seg_size));
    }
    if (i + 1 == segments.size() && (len == 0 || len > seg_size)) {
      return std::unexpected(fmt::format("GSO 发送:末段长 {} 非法(必须 1..={})", len, seg_size));
    }
  }
  if (total > kGsoMaxTotal)
    return std::unexpected(fmt::format("GSO 发送:总长 {} 超过单个 UDP GSO 缓冲上限 65535", total));
  return {};
}

std::expected<std::size_t, std::string> udp_send_gso(UdpTransport& t, std::span<const Bytes> segments,
                                                     std::uint16_t seg_size, const SockAddr& to, SendStop* stop) {
  // Checked once, before either path, so the segmented and batched sends see the same rules.
  if (auto ok = udp_gso_check(segments, seg_size); !ok) return std::unexpected(ok.error());
  const SockAddr dest = udp_destination(t, to);
  // One segmented send when the kernel and the route can take it; otherwise
  // (or when it is refused) one system call for the whole run, in order.
  if (segments.size() > 1 && t.segmented_send_ok) {
    auto r = t.socket.send_segmented(segments, seg_size, dest);
    if (r) {
      ++t.segmented_sends;
      return *r;
    }
    const auto kind = r.error().kind;
    // A full buffer returns without trying the batched call, which would meet the same full
    // buffer; nothing went out, so stop.sent is 0.
    if (kind == SockError::Kind::WouldBlock) {
      if (stop) *stop = {0, true};
      return std::unexpected(send_failed(to, r.error()));
    }
    // No offload on the route, or segments the route cannot take (the
    // segments are sent whole or not at all): the same refusal would come
    // back for every run, so the socket stops trying.
    if (kind == SockError::Kind::Unsupported || kind == SockError::Kind::MsgTooLong) t.segmented_send_ok = false;
  }
  // send_batch sets sent to the number handed over before an error, so a failure partway through
  // reports how far the run got.
  std::size_t sent = 0;
  auto r = t.socket.send_batch(segments, dest, sent);
  if (!r) {
    if (stop) *stop = {sent, r.error().kind == SockError::Kind::WouldBlock};
    return std::unexpected(send_failed(to, r.error()));
  }
  return *r;
}

SockAddr sockaddr_canonical(const SockAddr& a) {
  if (a.is_v4()) return a;
  bool mapped = all_zero(a.addr, 10) && a.addr[10] == 0xff && a.addr[11] == 0xff;
  bool compat = all_zero(a.addr, 12);
  if (compat) {
    std::uint32_t tail =
        std::uint32_t{a.addr[12]} << 24 | std::uint32_t{a.addr[13]} << 16 | std::uint32_t{a.addr[14]} << 8 | a.addr[15];
    // The tails of :: and ::1 are 0 and 1, so those two stay IPv6.
    compat = tail > 1;
  }
  if (mapped || compat) return SockAddr::v4({a.addr[12], a.addr[13], a.addr[14], a.addr[15]}, a.port);
  return SockAddr::v6(a.addr, a.port);
}

bool sockaddr_same(const SockAddr& a, const SockAddr& b) {
  auto ca = sockaddr_canonical(a), cb = sockaddr_canonical(b);
  if (ca.family != cb.family || ca.port != cb.port) return false;
  return ca.addr == cb.addr;
}

}  // namespace qf::mesh0
