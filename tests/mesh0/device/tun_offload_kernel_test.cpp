// The Linux kernel as the oracle for splitting and coalescing.
//
//   ns C  --veth-->  ns A (router)  --offload TUN tA-->  [this test]  --plain TUN tB-->  ns B
//
// C's TCP hands A large GSO packets, which A forwards into tA as super-frames
// with offload headers; the test splits them with vnet_split and writes the
// segments into the plain TUN of B, whose kernel checks every IP and TCP
// checksum. Back from B, the test reads plain segments from tB, merges them
// with tun_coalesce and writes the frames into tA; A forwards them out of a
// veth whose transmit checksumming is off, so the kernel segments them in
// software from the pseudo-header sum we wrote, and C checks the result.
// Negative controls (a corrupted segment, a corrupted coalesced frame) show
// that both receivers really verify checksums.

#include "mesh0/device/tun_offload.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/kernel_counters.hpp"
#include "tests/support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace qf::mesh0 {
namespace {

using namespace std::chrono_literals;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Runs `f` on a thread that has entered `ns` and returns its result.
template <class F>
auto run_in_ns(const qf::test::NetNs& ns, F f) {
  using R = decltype(f());
  std::promise<R> p;
  std::thread t([&] {
    if (!ns.enter_this_thread()) {
      p.set_value(R{});
      return;
    }
    p.set_value(f());
  });
  t.join();
  return p.get_future().get();
}

// Opens a TUN in the calling thread's namespace; with `offload`, frames carry
// a 12-byte offload header and the device takes checksum and TSO offloads.
std::expected<Fd, std::string> tun_open(const std::string& name, bool offload) {
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(fmt::format("open /dev/net/tun: {}", std::strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0)
    return std::unexpected(fmt::format("TUNSETIFF: {}", std::strerror(errno)));
  if (!offload) return fd;
  int sz = static_cast<int>(kVnetHdrLen);
  if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &sz) < 0) return std::unexpected(std::string("TUNSETVNETHDRSZ failed"));
  unsigned long offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd.get(), TUNSETOFFLOAD, offloads) < 0) return std::unexpected(std::string("TUNSETOFFLOAD failed"));
  return fd;
}

// Turns transmit checksumming (and with it TSO) off on a device of the
// calling thread's namespace.
bool tx_csum_off(const std::string& ifname) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ethtool_value v{ETHTOOL_STXCSUM, 0};
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&v);
  return s.get() >= 0 && ::ioctl(s.get(), SIOCETHTOOL, &ifr) == 0;
}

// ---- the relay between the two TUNs --------------------------------------------

struct RelayStats {
  std::uint64_t frames_in = 0, super_frames = 0, segments_out = 0, split_errors = 0;
  std::uint64_t packets_in = 0, frames_out = 0, coalesced_frames = 0, write_errors = 0;
  std::string first_error;
  PacketBytes data_segment;     // one data segment cut from a super-frame
  PacketBytes coalesced_frame;  // one frame merged from several segments
};

class Relay {
 public:
  Relay(int offload_fd, int plain_fd) : off_(offload_fd), plain_(plain_fd) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() { stop(); }
  const RelayStats& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return st_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p[2] = {{off_, POLLIN, 0}, {plain_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) from_offload();
      if (p[1].revents & POLLIN) from_plain();
    }
  }

  void note_error(std::string e) {
    if (st_.first_error.empty()) st_.first_error = std::move(e);
  }

  void from_offload() {
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::read(off_, buf_.data(), buf_.size());
      if (n <= 0) return;
      ++st_.frames_in;
      auto r = vnet_split(std::span(buf_.data(), static_cast<std::size_t>(n)), out_, segs_);
      if (!r) {
        ++st_.split_errors;
        note_error(r.error());
        continue;
      }
      if (segs_.size() > 1) ++st_.super_frames;
      for (auto s : segs_) {
        if (::write(plain_, out_.data() + s.offset, s.len) != static_cast<ssize_t>(s.len)) {
          ++st_.write_errors;
          note_error(fmt::format("write plain: {}", std::strerror(errno)));
        }
        ++st_.segments_out;
      }
      if (segs_.size() > 1 && st_.data_segment.empty())
        st_.data_segment.assign(out_.begin(), out_.begin() + segs_[0].len);
    }
  }

  void from_plain() {
    std::vector<PacketBytes> batch;
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::read(plain_, buf_.data(), buf_.size());
      if (n <= 0) break;
      batch.emplace_back(buf_.begin(), buf_.begin() + n);
    }
    st_.packets_in += batch.size();
    for (const PacketBytes& f : tun_coalesce(batch)) {
      ++st_.frames_out;
      if (vnet_hdr_read(f).gso_type != kVnetGsoNone) {
        ++st_.coalesced_frames;
        if (st_.coalesced_frame.empty()) st_.coalesced_frame = f;
      }
      if (::write(off_, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
        ++st_.write_errors;
        note_error(fmt::format("write offload ({} bytes): {}", f.size(), std::strerror(errno)));
      }
    }
  }

  int off_, plain_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  RelayStats st_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(70000);
  PacketBytes out_;
  SegmentList segs_;
};

// ---- a checked TCP transfer ----------------------------------------------------

std::uint8_t stream_byte(std::uint64_t i) {
  std::uint64_t z = (i / 8) * 0x9E3779B97F4A7C15ull + 0x1234567;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<std::uint8_t>(z >> ((i % 8) * 8));
}

// A transfer that has not finished by then failed: a relay that corrupts
// packets leaves TCP crawling on retransmissions rather than failing.
constexpr auto kTransferDeadline = 20s;

void set_timeouts(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Drops whatever is still queued when the sender gives up.
void abort_on_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Addr make_addr(int family, const std::string& ip, std::uint16_t port) {
  Addr a;
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &s->sin_addr);
    a.len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &s->sin6_addr);
    a.len = sizeof *s;
  }
  return a;
}

// Receives until EOF, comparing with the stream; "" when all `total` bytes
// arrived intact.
std::string receive_checked(int listener, std::size_t total) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return "no connection";
  Fd c(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (c.get() < 0) return "accept failed";
  set_timeouts(c.get());
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + kTransferDeadline;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return fmt::format("timed out after {} bytes", got);
    ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
    if (n == 0) break;
    if (n < 0) return fmt::format("recv after {} bytes: {}", got, std::strerror(errno));
    for (ssize_t i = 0; i < n; ++i, ++got) {
      if (buf[static_cast<std::size_t>(i)] != stream_byte(got)) return fmt::format("byte {} differs", got);
    }
  }
  return got == total ? "" : fmt::format("got {} of {} bytes", got, total);
}

std::string send_stream(int family, const Addr& to, std::size_t total) {
  Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  set_timeouts(s.get());
  abort_on_close(s.get());
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to.ss), to.len) < 0) {
    return fmt::format("connect: {}", std::strerror(errno));
  }
  std::vector<std::uint8_t> buf(1 << 16);
  auto deadline = std::chrono::steady_clock::now() + kTransferDeadline;
  for (std::size_t sent = 0; sent < total;) {
    if (std::chrono::steady_clock::now() > deadline) return fmt::format("timed out after {} bytes", sent);
    std::size_t n = std::min(buf.size(), total - sent);
    for (std::size_t i = 0; i < n; ++i) buf[i] = stream_byte(sent + i);
    ssize_t w = ::send(s.get(), buf.data(), n, MSG_NOSIGNAL);
    if (w <= 0) return fmt::format("send after {} bytes: {}", sent, std::strerror(errno));
    sent += static_cast<std::size_t>(w);
  }
  ::shutdown(s.get(), SHUT_WR);
  char c;
  ::recv(s.get(), &c, 1, 0);  // wait for the receiver to finish
  return "";
}

// Sends `total` bytes from `from` to `to_ip` (in namespace `to`).
std::string transfer(const qf::test::NetNs& from, const qf::test::NetNs& to, int family, const std::string& to_ip,
                     std::uint16_t port, std::size_t total) {
  std::promise<void> listening;
  std::string rx_result = "receiver did not start";
  std::thread rx([&] {
    if (!to.enter_this_thread()) return listening.set_value();
    Fd l(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    Addr any = make_addr(family, family == AF_INET ? "0.0.0.0" : "::", port);
    bool ok = ::bind(l.get(), reinterpret_cast<sockaddr*>(&any.ss), any.len) == 0 && ::listen(l.get(), 1) == 0;
    listening.set_value();
    rx_result = ok ? receive_checked(l.get(), total) : "bind/listen failed";
  });
  listening.get_future().wait();
  std::string tx_result = run_in_ns(from, [&] { return send_stream(family, make_addr(family, to_ip, port), total); });
  rx.join();
  return tx_result.empty() ? rx_result : "sender: " + tx_result;
}

// ---- kernel counters -------------------------------------------------------------

// The TCP checksum-error counter of a namespace (shared by IPv4 and IPv6).
std::uint64_t tcp_csum_errors(const qf::test::NetNs& ns) { return qf::test::snmp_counter(ns, "Tcp", "InCsumErrors"); }

bool wait_csum_errors_above(const qf::test::NetNs& ns, std::uint64_t before) {
  return qf::test::eventually([&] { return tcp_csum_errors(ns) > before; }, std::chrono::seconds(60), 50ms);
}

// ---- the test --------------------------------------------------------------------

struct Family {
  int af;
  const char* name;
  const char* c_ip;
  const char* b_ip;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class TunOffloadKernel : public ::testing::TestWithParam<Family> {};

TEST_P(TunOffloadKernel, SplitAndCoalescedFramesCarryIntactTcpBothWays) {
  QF_REQUIRE_ROOT();
  const Family fam = GetParam();
  const int pid = ::getpid();
  qf::test::NetNs c("offc"), a("offa"), b("offb");
  const std::string vc = fmt::format("qvc{}", pid), va = fmt::format("qva{}", pid);
  const std::string ta = fmt::format("qta{}", pid), tb = fmt::format("qtb{}", pid);

  qf::test::veth_link(c, vc, "10.201.1.1/24", a, va, "10.201.1.2/24");
  c.exec(fmt::format("ip -6 addr add fd10:1::1/64 dev {} nodad", vc));
  a.exec(fmt::format("ip -6 addr add fd10:1::2/64 dev {} nodad", va));
  c.exec("ip route add default via 10.201.1.2");
  c.exec("ip -6 route add default via fd10:1::2");
  ASSERT_TRUE(run_in_ns(a, [&] { return tx_csum_off(va); })) << "transmit checksumming off on " << va;

  auto fa = run_in_ns(a, [&] { return std::optional(tun_open(ta, true)); });
  auto fb = run_in_ns(b, [&] { return std::optional(tun_open(tb, false)); });
  ASSERT_TRUE(fa && *fa) << (fa ? fa->error() : "enter namespace");
  ASSERT_TRUE(fb && *fb) << (fb ? fb->error() : "enter namespace");
  a.exec(fmt::format("ip link set {} up", ta));
  a.exec("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1");
  a.exec(fmt::format("ip route add 10.201.2.0/24 dev {}", ta));
  a.exec(fmt::format("ip -6 route add fd10:2::/64 dev {}", ta));
  b.exec(fmt::format("ip link set {} up", tb));
  b.exec(fmt::format("ip addr add 10.201.2.1/24 dev {}", tb));
  b.exec(fmt::format("ip -6 addr add fd10:2::1/64 dev {} nodad", tb));
  b.exec(fmt::format("ip route add 10.201.1.0/24 dev {}", tb));
  b.exec(fmt::format("ip -6 route add fd10:1::/64 dev {}", tb));

  constexpr std::size_t kBytes = 4 << 20;
  Relay relay((*fa)->get(), (*fb)->get());
  EXPECT_EQ(transfer(c, b, fam.af, fam.b_ip, 7001, kBytes), "") << "C -> B through vnet_split";
  EXPECT_EQ(transfer(b, c, fam.af, fam.c_ip, 7002, kBytes), "") << "B -> C through tun_coalesce";
  const RelayStats st = relay.stop();

  EXPECT_EQ(st.split_errors, 0u) << st.first_error;
  EXPECT_EQ(st.write_errors, 0u) << st.first_error;
  EXPECT_GT(st.super_frames, 0u) << "the kernel handed over no super-frame";
  EXPECT_GT(st.coalesced_frames, 0u) << "nothing was coalesced";
  std::cout << fmt::format(
      "[{}] split: frames in {}, super-frames {}, segments out {}; coalesce: packets in {}, frames out {} "
      "({} merged)\n",
      fam.name, st.frames_in, st.super_frames, st.segments_out, st.packets_in, st.frames_out, st.coalesced_frames);

  // Controls: a corrupted segment and a coalesced frame with a wrong
  // pseudo-header sum must both be caught by the receiving kernel.
  ASSERT_FALSE(st.data_segment.empty());
  ASSERT_FALSE(st.coalesced_frame.empty());
  PacketBytes seg = st.data_segment;
  seg.back() ^= 0x5A;
  std::uint64_t b_before = tcp_csum_errors(b);
  ASSERT_EQ(::write((*fb)->get(), seg.data(), seg.size()), static_cast<ssize_t>(seg.size()));
  EXPECT_TRUE(wait_csum_errors_above(b, b_before)) << "B does not check TCP checksums";

  PacketBytes frame = st.coalesced_frame;
  VnetHdr h = vnet_hdr_read(frame);
  frame[kVnetHdrLen + h.csum_start + h.csum_offset + 1] ^= 0x01;
  std::uint64_t c_before = tcp_csum_errors(c);
  ASSERT_EQ(::write((*fa)->get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_TRUE(wait_csum_errors_above(c, c_before)) << "C does not check the pseudo-header sum we wrote";
}

INSTANTIATE_TEST_SUITE_P(V4V6, TunOffloadKernel,
                         ::testing::Values(Family{AF_INET, "v4", "10.201.1.1", "10.201.2.1"},
                                           Family{AF_INET6, "v6", "fd10:1::1", "fd10:2::1"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qf::mesh0
