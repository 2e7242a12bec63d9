/*
 * Sends one A query per company DNS server and judges the reply, to show that name lookups leave
 * through the tunnel adapter and that the server can resolve public names. dns_takeover_verify
 * repeats dns_leak_probe with pauses, and dns_leak_probe runs dns_probe_server for each server in
 * turn. dns_probe_server first checks the route, then sends the query from a socket bound to the
 * adapter and connected to the server. await_reply then reads datagrams until dns_probe_judge
 * accepts or rejects one. The file also derives the controller's host name from the stored login
 * URL.
 */
#include "client/dns/dns_probe.hpp"

#include "client/files/state.hpp"
#include "client/tunnel/ip_addr.hpp"
#include "client/tunnel/route_queries.hpp"
#include "mesh0/base/text.hpp"
#include "platform/udp_socket.hpp"
#include "platform/wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <thread>

namespace qf::client {
namespace {

using Clock = std::chrono::steady_clock;

// kMaxName bounds the whole name in dns_probe_name_ok, and kMaxLabel bounds each dot-separated
// label in dns_probe_query.
constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;
// Byte 2 of the header: the QR bit; byte 3: the RCODE in its low four bits.
constexpr std::uint8_t kQrBit = 0x80;
// The RCODE is the low nibble of byte 3; for example, a byte of 0x83 gives 3, which is NXDOMAIN.
constexpr std::uint8_t kRcodeMask = 0x0f;
constexpr std::uint8_t kRcodeServFail = 2;
constexpr std::uint8_t kRcodeNxDomain = 3;

// Appends in network (big-endian) order, so 0x0100 becomes the bytes 0x01 then 0x00.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Reads a big-endian pair; callers must ensure that at+1 is in range, which dns_probe_judge does
// by checking the 12-byte header length first.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// A fresh id for every query, so that a reply cannot be guessed.
std::uint16_t random_id() {
  // Seeded once per thread, so probes on different threads never share generator state.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>{0, 0xffff}(gen));
}

std::string no_reply(const std::string& server, std::string_view why) {
  return fmt::format("{}:53 没有应答({})—— 隧道那头不可达或没开放", server, why);
}

std::string stopped_text(const std::string& server) { return fmt::format("{}:53 的查询因停止而中断", server); }

// Reads datagrams from the connected peer until the reply to `id`, the
// deadline or a stop; waits are at most kDnsProbeStep long with the stop
// read before each. A datagram that is not that reply is skipped; when the
// time runs out after one, its diagnosis is the error.
std::expected<void, std::string> await_reply(platform::UdpSocket& sock, const std::string& server,
                                             std::string_view name, std::uint16_t id, std::chrono::milliseconds timeout,
                                             const DnsStopped& stopped) {
  // The deadline is fixed once and the remaining time is recomputed each pass, so skipped
  // datagrams never extend the total wait.
  auto deadline = Clock::now() + timeout;
  // Holds the diagnosis of the latest datagram that was not our reply; on timeout it replaces the
  // generic no-answer text.
  std::optional<std::string> skipped;
  std::array<std::uint8_t, kDnsMaxReply> buf{};
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The deadline is checked before the stop; for example, with a 4000 ms timeout, a stray
    // datagram and no reply, the error is that datagram's diagnosis.
    if (left.count() <= 0) {
      if (skipped) return std::unexpected(fmt::format("{}:53 {}", server, *skipped));
      return std::unexpected(no_reply(server, fmt::format("{} ms 内没有收到", timeout.count())));
    }
    if (stopped && stopped()) return std::unexpected(stopped_text(server));
    std::array<platform::WaitHandle, 1> handles{sock.read_wait_handle()};
    // Each wait is capped at kDnsProbeStep, so stopped() is read at least every 250 ms; a silent
    // 4000 ms timeout takes about 16 waits.
    auto w = platform::wait_any(handles, static_cast<std::uint32_t>(std::min(left, kDnsProbeStep).count()));
    if (w.failed()) return std::unexpected(no_reply(server, platform::SockError{{}, w.error}.text()));
    // This step timed out without data; the loop re-reads the deadline and the stop.
    if (!w.ready()) continue;
    auto got = sock.recv_from(buf);
    // If recv_from reports MsgTooLong, n stays at the full buffer: the truncated datagram still
    // carries a header that can be judged.
    std::size_t n = buf.size();
    if (got) {
      n = got->len;
    } else if (got.error().kind == platform::SockError::Kind::WouldBlock) {
      continue;
    } else if (got.error().kind != platform::SockError::Kind::MsgTooLong) {
      return std::unexpected(no_reply(server, got.error().text()));
    }
    auto v = dns_probe_judge(std::span(buf).first(n), id, name);
    if (v.kind == DnsProbeVerdict::Kind::Pass) return {};
    if (v.kind == DnsProbeVerdict::Kind::Fail) return std::unexpected(fmt::format("{}:53 {}", server, v.message));
    // A NotOurs verdict keeps waiting but remembers why the datagram was rejected.
    skipped = std::move(v.message);
  }
}

}  // namespace

std::optional<std::string> controller_probe_host_from(std::string_view server) {
  std::string_view s = mesh0::trim(server);
  if (auto at = s.rfind("//"); at != std::string_view::npos) s = s.substr(at + 2);
  if (auto cut = s.find_first_of("/?"); cut != std::string_view::npos) s = s.substr(0, cut);
  // A bracketed IPv6 literal keeps its colons: only a port after the ']'
  // is cut (cutting at the last colon would leave "[2001:db8:" of
  // "[2001:db8::1]", which is no address and would pass as a name).
  if (auto close = s.find(']'); s.starts_with('[') && close != std::string_view::npos) {
    s = s.substr(0, close + 1);
  } else if (auto colon = s.rfind(':'); colon != std::string_view::npos && !ip_addr_parse(s)) {
    s = s.substr(0, colon);
  }
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  if (s.empty() || ip_addr_parse(s)) return std::nullopt;
  return std::string(s);
}

// Returns nothing when the stored state cannot be loaded.
std::optional<std::string> controller_probe_host() {
  auto state = state_load();
  if (!state) return std::nullopt;
  return controller_probe_host_from(state->server);
}

bool dns_probe_name_ok(std::string_view name) {
  // Checks only the total length and the character set; label lengths are checked later by
  // dns_probe_query, and names such as "a..b" pass here.
  if (name.empty() || name.size() > kMaxName) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::string dns_probe_name(const std::optional<std::string>& name) {
  if (name) {
    auto t = mesh0::trim(*name);
    if (dns_probe_name_ok(t) && !ip_addr_parse(t)) return std::string(t);
  }
  return std::string(kDnsProbeName);
}

std::expected<std::vector<std::uint8_t>, std::string> dns_probe_query(std::string_view name, std::uint16_t id) {
  // Builds the 12-byte header: the id, the flags, QDCOUNT 1, and ANCOUNT, NSCOUNT and ARCOUNT all
  // 0.
  std::vector<std::uint8_t> q;
  for (std::uint16_t v : {id, kDnsQueryFlags, std::uint16_t{1}, std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0}})
    put16(q, v);
  std::size_t start = 0;
  // The `<=` lets the text after the last dot be encoded; "a.bc" becomes 1 'a' 2 'b' 'c' 0. Empty
  // labels from leading, trailing or doubled dots are skipped, so "a." encodes as "a".
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() > kMaxLabel) return std::unexpected(fmt::format("域名 {} 的标签长度非法", name));
    if (!label.empty()) {
      q.push_back(static_cast<std::uint8_t>(label.size()));
      q.insert(q.end(), label.begin(), label.end());
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Writes the root terminator, then QTYPE A and QCLASS IN.
  q.push_back(0);
  put16(q, kDnsTypeA);
  put16(q, kDnsClassIn);
  return q;
}

DnsProbeVerdict dns_probe_judge(std::span<const std::uint8_t> reply, std::uint16_t id, std::string_view name) {
  using K = DnsProbeVerdict::Kind;
  if (reply.size() < kDnsHeaderLen) return {K::NotOurs, fmt::format("的应答只有 {} 字节,不是 DNS 报文", reply.size())};
  // A mismatched id, or a datagram with QR 0 (a query rather than a response), is not treated as
  // the reply.
  if (get16(reply, 0) != id || (reply[2] & kQrBit) == 0) return {K::NotOurs, "的应答对不上这次查询"};
  auto rcode = reply[3] & kRcodeMask;
  auto ancount = get16(reply, 6);
  // Only the header is read: NOERROR with at least one answer passes, and the answer records
  // themselves are not parsed.
  if (rcode == 0 && ancount != 0) return {K::Pass, {}};
  // NOERROR with no answers means the server knows nothing about the public probe name.
  if (rcode == 0) {
    return {K::Fail, fmt::format("通,但 {} 没有任何记录 —— 它只答内网。接管后公网域名会全解不出:请给这台 DNS "
                                 "配上游转发(建议 DoH/DoT)",
                                 name)};
  }
  if (rcode == kRcodeServFail) {
    return {K::Fail,
            fmt::format("通,但对 {} 返回 SERVFAIL —— 解不了公网域名。请给这台 DNS 配上游转发(建议 DoH/DoT)", name)};
  }
  if (rcode == kRcodeNxDomain) {
    return {K::Fail,
            fmt::format("通,但对 {} 返回 NXDOMAIN —— 解不了公网域名。请给这台 DNS 配上游转发(建议 DoH/DoT)", name)};
  }
  // Any other code is reported by its number; for example, REFUSED shows as RCODE=5.
  return {K::Fail, fmt::format("通,但对 {} 返回 RCODE={}", name, rcode)};
}

// No adapter gives the default path, with no route check and no interface binding. A takeover
// without a guard keeps the route check but leaves the socket unbound.
DnsProbePath dns_probe_path(const DnsTakeover& takeover) {
  if (takeover.adapter.empty()) return {};
  return {takeover.adapter, takeover.guard ? takeover.guard->if_index : 0};
}

namespace {

// Only address text is looked up; a host name never has a route.
std::optional<RouteLookup> server_route(const std::string& server) {
  auto addr = ip_addr_parse(server);
  return addr ? route_lookup(*addr) : std::nullopt;
}

std::string outside_text(const std::string& server, const RouteLookup& found, const DnsProbePath& path) {
  return fmt::format("{}:53 的路由是 {}(经 {}),不走隧道适配器 {} —— 本地网络可以冒名应答,DNS 会从这里泄漏", server,
                     found.prefix, found.alias, path.adapter);
}

}  // namespace

// If the route lookup gives no answer, the check fails, because an unknown route cannot prove that
// the query uses the tunnel.
std::expected<void, std::string> dns_probe_route_check(const std::string& server, const DnsProbePath& path) {
  if (path.adapter.empty()) return {};
  auto found = server_route(server);
  if (!found) {
    return std::unexpected(
        fmt::format("{}:53 查不到本机到它的路由,无法确认查询走隧道适配器 {} —— 不算通过", server, path.adapter));
  }
  if (found->alias == path.adapter) return {};
  return std::unexpected(outside_text(server, *found, path));
}

// Same decision as dns_probe_route_check, except that an unknown route yields nothing instead of
// an error.
std::optional<std::string> dns_route_outside(const std::string& server, const DnsProbePath& path) {
  if (path.adapter.empty()) return std::nullopt;
  auto found = server_route(server);
  if (!found || found->alias == path.adapter) return std::nullopt;
  return outside_text(server, *found, path);
}

std::expected<void, std::string> dns_probe_server(const std::string& server, std::string_view name,
                                                  std::chrono::milliseconds timeout, std::uint16_t port,
                                                  const DnsStopped& stopped, const DnsProbePath& path) {
  // A server that is not IPv4 text passes without anything being sent.
  auto addr = ipv4_addr_parse(server);
  if (!addr) return {};
  auto id = random_id();
  // A name with an overlong label fails here, before any route lookup or socket is made.
  auto query = dns_probe_query(name, id);
  if (!query) return std::unexpected(query.error());
  if (auto r = dns_probe_route_check(server, path); !r) return r;
  auto sock = platform::UdpSocket::create(platform::SockAddr::Family::V4);
  if (!sock) return std::unexpected(fmt::format("建 UDP socket 失败:{}", sock.error().text()));
  // When an index is set, the interface binding is made before the local bind and the connect.
  if (path.if_index != 0) {
    if (auto r = sock->bind_to_interface(path.if_index); !r) {
      return std::unexpected(fmt::format("把查询绑到隧道适配器 {} 失败:{}", path.adapter, r.error().text()));
    }
  }
  if (auto r = sock->bind(platform::SockAddr::v4({}, 0)); !r) {
    return std::unexpected(fmt::format("建 UDP socket 失败:{}", r.error().text()));
  }
  // The socket is nonblocking so that recv_from after a ready wait cannot hang; await_reply
  // handles WouldBlock.
  if (auto r = sock->set_nonblocking(true); !r) return std::unexpected(fmt::format("设超时失败:{}", r.error().text()));
  auto peer = platform::SockAddr::v4(*addr, port);
  // A connected UDP socket sends without an address and receives only from that peer.
  if (auto r = sock->connect(peer); !r) {
    return std::unexpected(fmt::format("发查询到 {}:53 失败:{}", server, r.error().text()));
  }
  if (auto r = sock->send(*query); !r) {
    return std::unexpected(fmt::format("发查询到 {}:53 失败:{}", server, r.error().text()));
  }
  return await_reply(*sock, server, name, id, timeout, stopped);
}

std::expected<void, std::string> dns_leak_probe(const DnsTakeover& takeover, const std::optional<std::string>& name,
                                                const DnsStopped& stopped) {
  if (takeover.state == DnsTakeoverState::Bypass) return {};
  auto qname = dns_probe_name(name);
  const auto path = dns_probe_path(takeover);
  // Servers are asked in order, and the first failure ends the probe.
  for (const auto& server : takeover.servers) {
    if (auto r = dns_probe_server(server, qname, kDnsProbeTimeout, 53, stopped, path); !r) return r;
  }
  return {};
}

std::expected<void, std::string> dns_takeover_verify(DnsTakeover& takeover, const std::optional<std::string>& name,
                                                     std::uint32_t attempts, std::chrono::milliseconds pause,
                                                     const DnsPause& wait, const DnsStopped& stopped) {
  // Only a Pending takeover is probed; Verified and Bypass succeed at once.
  if (takeover.state != DnsTakeoverState::Pending) return {};
  std::string last;
  // An attempts value of 0 still gives one probe. For example, attempts 3 gives probe, pause,
  // probe, pause, probe: at most attempts−1 pauses.
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(attempts, 1); ++i) {
    if (i > 0) {
      // Without a wait callback, the pause is a plain sleep that always counts as whole.
      bool whole = wait ? wait(pause) : (std::this_thread::sleep_for(pause), true);
      // A stop during a pause returns the previous probe's error and leaves the takeover Pending.
      if (!whole) return std::unexpected(last);
    }
    auto r = dns_leak_probe(takeover, name, stopped);
    if (r) {
      takeover.state = DnsTakeoverState::Verified;
      return {};
    }
    last = r.error();
    // A probe cut by a stop is no verdict: the takeover stays Pending.
    if (stopped && stopped()) return std::unexpected(last);
  }
  // Only after every attempt has failed is the guard undone and the state set to Bypass, with the
  // last error kept as the reason.
  dns_takeover_rollback(takeover);
  takeover.reason = last;
  return std::unexpected(last);
}

}  // namespace qf::client
