/*
 * Runs the receive path and the output of the any-IP TCP/IPv4 interface. poll drains the device
 * and parses each packet. It checks the packet's destination and endpoints, then hands it to the
 * first socket whose connection matches, else to the first listener, else answers with a reset.
 * After draining, every socket's timers run through a shared TcpContext, whose Sink writes each
 * outgoing segment as one IPv4 packet with the next IP identification. Routes are stored masked in
 * a fixed table of four. Initial sequence numbers come from a keyed hash of the four-tuple plus a
 * clock.
 */
#include "client/tcpip/interface.hpp"

#include "mesh0/base/byte_order.hpp"
#include "mesh0/crypto/blake3.hpp"

#include <algorithm>

namespace qf::tcpip {

namespace {

std::uint32_t prefix_mask(std::uint8_t len) {
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined; for example, a
  // length of 24 gives 0xFFFFFF00.
  return len == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<int>(len, 32));
}

}  // namespace

// Writes each segment as one IPv4 packet into the device.
class Interface::Sink : public SegmentSink {
 public:
  Sink(Device& d, std::uint16_t& ip_id) : device_(d), ip_id_(ip_id) {}
  void send(const SegmentOut& s, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) override {
    std::size_t len = packet_length(s, a.size() + b.size());
    // The identification lives in the Interface, so it keeps advancing across polls and wraps from
    // 65535 to 0.
    std::uint16_t id = ip_id_++;
    auto fill = [&](std::span<std::uint8_t> buf) {
      // The packet is written only when the device offers exactly the requested length; any other
      // size leaves the zeroed buffer as it is.
      if (buf.size() == len) write_packet(s, id, a, b, buf);
    };
    device_.transmit(len, fill);
  }

 private:
  Device& device_;
  std::uint16_t& ip_id_;
};

Interface::Interface(const InterfaceConfig& config) : config_(config) {
  // Clamping to 32 keeps prefix_mask's shift count from going negative.
  config_.prefix_len = std::min<std::uint8_t>(config_.prefix_len, 32);
}

std::expected<void, std::string> Interface::add_route(const Route& r) {
  if (route_count_ == kMaxRoutes) return std::unexpected(std::string("route table full"));
  Route n = r;
  n.prefix_len = std::min<std::uint8_t>(n.prefix_len, 32);
  // Host bits are cleared so that is_ours can compare dst & mask with network directly; for
  // example, 0x0A0001FF with length 24 becomes 0x0A000100.
  n.network &= prefix_mask(n.prefix_len);
  routes_[route_count_++] = n;
  return {};
}

bool endpoints_usable(const Segment& seg) {
  const std::uint32_t src = seg.src;
  bool bad_source = src == 0 || src == 0xFFFFFFFF || (src >> 28) == 0xE || (src >> 24) == 127;
  return !bad_source && seg.sport != 0 && seg.dport != 0;
}

// Unicast for our address, or with any-IP for an address a route leads to
// via our own address. Broadcast and multicast never are.
bool Interface::is_ours(std::uint32_t dst) const {
  if (dst == 0 || dst == 0xFFFFFFFF || (dst >> 28) == 0xE) return false;
  std::uint32_t mask = prefix_mask(config_.prefix_len);
  // A subnet's directed broadcast is refused only where one exists, since /31 and /32 have none.
  // For example, with address 0x0A000001/24, dst 0x0A0000FF lies in the subnet and dst|mask is all
  // ones, so it is not ours.
  if (config_.prefix_len < 31 && (dst & mask) == (config_.address & mask) && (dst | mask) == 0xFFFFFFFF) return false;
  if (dst == config_.address) return true;
  if (!any_ip_) return false;
  for (std::size_t i = 0; i < route_count_; ++i) {
    const Route& r = routes_[i];
    // Any route that covers dst and whose gateway is our own address is enough; route order does
    // not matter.
    if ((dst & prefix_mask(r.prefix_len)) == r.network && r.gateway == config_.address) return true;
  }
  return false;
}

// RFC 6528: a keyed hash of the four-tuple plus a clock ticking every 4 us.
std::uint32_t Interface::isn(const void* self, Endpoint local, Endpoint remote, Instant now) {
  const auto& key = static_cast<const Interface*>(self)->config_.isn_key;
  std::uint8_t tuple[12];
  mesh0::store_be32(tuple, local.addr);
  mesh0::store_be16(tuple + 4, local.port);
  mesh0::store_be32(tuple + 6, remote.addr);
  mesh0::store_be16(tuple + 10, remote.port);
  mesh0::Blake3 h;
  h.update(key);
  h.update(tuple);
  auto d = h.finalize();
  // Ticks are microseconds since the clock's epoch divided by four. The cast keeps the low 32
  // bits, so the sum wraps modulo 2^32, as sequence numbers do.
  auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() / 4;
  return mesh0::load_be32(d.data()) + static_cast<std::uint32_t>(ticks);
}

void Interface::poll(Instant now, Device& device, SocketSet& sockets) {
  Sink sink(device, ip_id_);
  // The clamp keeps the MSS, which is the MTU less both header sizes, at least kMinMss, and keeps
  // packets within IPv4's 16-bit total length.
  std::uint32_t mtu = std::clamp<std::uint32_t>(device.mtu(), kIpHeader + kTcpHeader + kMinMss, 0xFFFF);
  TcpContext ctx{now, static_cast<std::uint16_t>(mtu - kIpHeader - kTcpHeader), &Interface::isn, this, sink};
  while (auto p = device.receive()) on_packet(*p, ctx, sockets);
  sockets.for_each([&](TcpSocket& s) { s.on_poll(ctx); });
}

std::optional<Duration> Interface::poll_delay(Instant now, const SocketSet& sockets) const {
  std::optional<Instant> at;
  sockets.for_each([&](const TcpSocket& s) {
    auto t = s.next_poll(now);
    if (t && (!at || *t < *at)) at = t;
  });
  if (!at) return std::nullopt;
  if (*at <= now) return Duration{0};
  // Rounded up, so a caller that sleeps this long never wakes before the deadline.
  return std::chrono::ceil<Duration>(*at - now);
}

void Interface::on_packet(const Packet& p, TcpContext& ctx, SocketSet& sockets) {
  ++stats_.received;
  Parsed parsed = parse_packet(p);
  switch (parsed.drop) {
    case Drop::kNone: break;
    case Drop::kMalformed: ++stats_.malformed; return;
    case Drop::kChecksum: ++stats_.bad_checksum; return;
    case Drop::kFragment: ++stats_.fragments; return;
    case Drop::kNotTcp: ++stats_.not_tcp; return;
    case Drop::kOptions: ++stats_.bad_options; return;
  }
  const Segment& seg = parsed.seg;
  // Segments for other addresses or with unusable endpoints are counted and dropped without a
  // reset.
  if (!is_ours(seg.dst) || !endpoints_usable(seg)) {
    ++stats_.not_ours;
    return;
  }
  TcpSocket* target = nullptr;
  // A connection match is searched for first, so a listener gets only segments that no connection
  // claimed.
  sockets.for_each([&](TcpSocket& s) {
    if (!target && s.matches(seg)) target = &s;
  });
  if (!target) {
    sockets.for_each([&](TcpSocket& s) {
      if (!target && s.listens_for(seg)) target = &s;
    });
  }
  if (target) return target->on_segment(seg, ctx);
  send_reset_for(seg, ctx.sink);
}

// RFC 9293 3.10.7.1: nothing answers a reset; an ACK gets a reset at its
// acknowledgement number; anything else a reset that acknowledges it.
void Interface::send_reset_for(const Segment& seg, SegmentSink& sink) {
  if (seg.has(kRst)) return;
  SegmentOut r{seg.dst, seg.src, seg.dport, seg.sport, 0, 0, kRst, 0, std::nullopt};
  if (seg.has(kAck)) {
    r.seq = seg.ack;
  } else {
    // The reset acknowledges all the sequence space the segment used, with SYN and FIN counted
    // through seq_len.
    r.ack = seg.seq + seg.seq_len();
    r.flags |= kAck;
  }
  ++stats_.resets_sent;
  sink.send(r, {}, {});
}

}  // namespace qf::tcpip
