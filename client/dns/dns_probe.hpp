#pragma once
// The DNS leak probe: one plain A query per company DNS server, sent by the
// program itself, judged on the reply's header with a diagnosis a user can
// act on; and the verification of a pending takeover built on it.

#include "client/dns/dns_takeover.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::client {

// Waits that a stop can cut short: true when the whole time passed, false
// when a stop ended it early.
using DnsPause = std::function<bool(std::chrono::milliseconds)>;
// Whether a stop was asked for; read between the steps of a probe's wait.
// Empty: never.
using DnsStopped = std::function<bool()>;

// The host name of the controller the client is logged in to (from the
// stored login), absent when there is none or it is an IP address.
std::optional<std::string> controller_probe_host();
// The same from a controller URL, apart for tests.
std::optional<std::string> controller_probe_host_from(std::string_view server);

// Nothing for a Bypass takeover; otherwise asks each IPv4 server of the
// takeover in order, through its tunnel adapter (dns_probe_path), and
// returns the diagnosis of the first that fails. A stop ends it within one
// wait step (see dns_probe_server).
std::expected<void, std::string> dns_leak_probe(const DnsTakeover& takeover, const std::optional<std::string>& name,
                                                const DnsStopped& stopped = {});

// A Pending takeover: up to `attempts` probes (at least one) with `pause`
// between them; the first success makes it Verified; when all fail the guard
// is restored, the state is Bypass and the reason (and result) the last
// error. Other states succeed at once. `wait` does the pauses; when it
// reports a stop, verification ends at once with the last error and leaves
// the takeover Pending (its release restores it). Default: a plain sleep.
// `stopped` cuts a probe that is waiting for its reply the same way.
std::expected<void, std::string> dns_takeover_verify(DnsTakeover& takeover, const std::optional<std::string>& name,
                                                     std::uint32_t attempts, std::chrono::milliseconds pause,
                                                     const DnsPause& wait = {}, const DnsStopped& stopped = {});

// ---- The pieces of the probe, apart for tests and fuzzing ----

// The way a probe must take to count: through the tunnel adapter. An answer
// that came another way (a LAN that routes a company address more narrowly
// than the tunnel does) proves nothing, and the system's own queries would
// take that way too.
struct DnsProbePath {
  std::string adapter;         // the adapter's alias; empty: the route is not checked
  std::uint32_t if_index = 0;  // the adapter's interface index; 0: the socket is not bound to it
};
// The path of a takeover: its adapter, and the interface index its guard
// holds. A takeover made by dns_takeover_start always names its adapter; one
// without (made by hand) gets the empty path.
DnsProbePath dns_probe_path(const DnsTakeover& takeover);

// Asks the route query which route carries traffic to `server`; an error
// (the diagnosis, "{server}:53 ...") unless it goes through the adapter.
std::expected<void, std::string> dns_probe_route_check(const std::string& server, const DnsProbePath& path);
// The diagnosis of dns_probe_route_check when the route query did answer and
// its route leaves through another interface than the adapter; nothing when
// it goes through the adapter, when the query gave no answer (no verdict),
// or when `path` names no adapter.
std::optional<std::string> dns_route_outside(const std::string& server, const DnsProbePath& path);

inline constexpr std::uint16_t kDnsQueryFlags = 0x0100;  // QR 0, OPCODE 0, RD 1
inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsClassIn = 1;
inline constexpr std::size_t kDnsHeaderLen = 12;
inline constexpr std::size_t kDnsMaxReply = 1500;
inline constexpr std::chrono::milliseconds kDnsProbeTimeout{4000};
// The longest single wait of a probe for its reply; `stopped` is read
// before each.
inline constexpr std::chrono::milliseconds kDnsProbeStep{250};

// A name a probe may ask for: 1 to 253 bytes of ASCII letters, digits, '-',
// '.', '_'.
bool dns_probe_name_ok(std::string_view name);

// The query name: `name` trimmed when it passes dns_probe_name_ok and is no
// IP address; else the built-in probe name.
std::string dns_probe_name(const std::optional<std::string>& name);

// The query for `name` with transaction id `id`; "域名 {} 的标签长度非法" for a
// label longer than 63 bytes.
std::expected<std::vector<std::uint8_t>, std::string> dns_probe_query(std::string_view name, std::uint16_t id);

// What one datagram from the server says about the query with `id`.
struct DnsProbeVerdict {
  enum class Kind : std::uint8_t {
    Pass,     // this server passes
    NotOurs,  // not the reply to this query (short, other id, not a response): keep waiting
    Fail,     // the reply to this query, with a diagnosis
  };
  Kind kind = Kind::NotOurs;
  std::string message;  // NotOurs and Fail: the diagnosis (without the server prefix)
};
DnsProbeVerdict dns_probe_judge(std::span<const std::uint8_t> reply, std::uint16_t id, std::string_view name);

// One server: the route check of `path` first (nothing is sent when it
// fails), then a UDP socket bound to the adapter of `path` and connected to
// server:53, one query with a random id, datagrams read until the reply to
// it, the timeout or a stop (read every kDnsProbeStep: "{server}:53
// 的查询因停止而中断"). The diagnosis of a failure is complete
// ("{server}:53 ...").
std::expected<void, std::string> dns_probe_server(const std::string& server, std::string_view name,
                                                  std::chrono::milliseconds timeout = kDnsProbeTimeout,
                                                  std::uint16_t port = 53, const DnsStopped& stopped = {},
                                                  const DnsProbePath& path = {});

}  // namespace qf::client
