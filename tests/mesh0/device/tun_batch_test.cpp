// Packet order, readiness and flushing of the device, over a real TUN
// interface in a throw-away namespace, with the batched rings and with the
// one-call-per-packet path the adapter falls back to when the system refuses
// io_uring (refused here for the test's thread only, by a seccomp filter).

#include "mesh0/device/tun.hpp"

#include "platform/wait.hpp"
#include "tests/support/io_uring_refusal.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

namespace qf::mesh0 {
namespace {

using Packet = std::vector<std::uint8_t>;

constexpr std::uint16_t kToKernelPort = 6000;  // the kernel's socket, written to through the device
constexpr std::uint16_t kToDevicePort = 5000;  // sent by the kernel's socket, read from the device

enum class Io { Batched, Plain };

void PrintTo(Io io, std::ostream* os) { *os << (io == Io::Batched ? "Batched" : "Plain"); }

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// UDP 10.9.0.2:4000 -> 10.9.0.1:`port` carrying `seq` (no UDP checksum).
Packet udp_packet(std::uint32_t seq, std::uint16_t port, std::size_t len = 100) {
  Packet p(len, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t addrs[8] = {10, 9, 0, 2, 10, 9, 0, 1};
  std::memcpy(&p[12], addrs, 8);
  const auto c = checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(c >> 8);
  p[11] = static_cast<std::uint8_t>(c);
  p[20] = 4000 >> 8;
  p[21] = 4000 & 0xFF;
  p[22] = static_cast<std::uint8_t>(port >> 8);
  p[23] = static_cast<std::uint8_t>(port);
  p[24] = static_cast<std::uint8_t>((len - 20) >> 8);
  p[25] = static_cast<std::uint8_t>(len - 20);
  std::memcpy(&p[28], &seq, sizeof seq);
  return p;
}

// The sequence number of a packet read from the device when it is one of
// ours, else -1 (the kernel's own traffic).
long our_seq(const Packet& buf, std::size_t len) {
  if (len < 32 || (buf[0] >> 4) != 4 || buf[9] != 17) return -1;
  if ((buf[22] << 8 | buf[23]) != kToDevicePort) return -1;
  std::uint32_t seq = 0;
  std::memcpy(&seq, &buf[28], sizeof seq);
  return seq;
}

int udp_socket(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x0A090001);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The sequence numbers waiting on `s` now, in arrival order.
std::vector<std::uint32_t> drain_socket(int s) {
  std::vector<std::uint32_t> got;
  std::uint8_t buf[2048];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 4) break;
    std::uint32_t seq = 0;
    std::memcpy(&seq, buf, sizeof seq);
    got.push_back(seq);
  }
  return got;
}

class TunBatch : public ::testing::TestWithParam<Io> {
 protected:
  // Runs `body` with an open device "qft0" (10.9.0.1/24, no IPv6 chatter)
  // on a thread inside a fresh namespace.
  template <typename F>
  void with_device(const char* ns_base, F body) {
    QF_REQUIRE_ROOT();
    qf::test::NetNs ns(ns_base);
    ASSERT_EQ(ns.exec("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"), 0);
    std::thread th([&] {
      ASSERT_TRUE(ns.enter_this_thread());
      if (GetParam() == Io::Plain) {
        ASSERT_TRUE(qf::test::refuse_io_uring_here()) << std::strerror(errno);
      }
      auto dev = tun_open("qft0", 1400);
      ASSERT_TRUE(dev.has_value()) << dev.error();
      auto batched = reinterpret_cast<QF_ADAPTER_TEST_BATCHED_FUNC>(tun_library_symbol(*dev, "QfAdapterTestBatched"));
      ASSERT_NE(batched, nullptr);
      EXPECT_EQ(batched(dev->session->handle), GetParam() == Io::Batched ? 1 : 0);
      auto addr = tun_set_address("qft0", 0x0A090001, 24);
      ASSERT_TRUE(addr.has_value()) << addr.error();
      body(ns, *dev);
    });
    th.join();
  }
};

TEST_P(TunBatch, SentPacketsArriveInOrderOnceFlushed) {
  with_device("tunbtx", [](const qf::test::NetNs&, TunDevice& dev) {
    int s = udp_socket(kToKernelPort);
    ASSERT_GE(s, 0) << std::strerror(errno);
    // Many groups' worth, then fewer than one group: each time, everything
    // sent is in the socket, in order, as soon as the flush returns.
    for (std::uint32_t count : {1000u, 3u}) {
      std::vector<std::uint32_t> want;
      for (std::uint32_t i = 0; i < count; ++i) {
        auto sent = tun_send(dev, udp_packet(i, kToKernelPort, 100 + i % 7));
        ASSERT_TRUE(sent.has_value() && *sent);
        want.push_back(i);
      }
      tun_flush(dev);
      EXPECT_EQ(drain_socket(s), want) << count;
    }
    ::close(s);
  });
}

TEST_P(TunBatch, ReadWaitIsReadyExactlyWhilePacketsWait) {
  with_device("tunbrx", [](const qf::test::NetNs&, TunDevice& dev) {
    auto wait = tun_read_wait_event(dev);
    ASSERT_TRUE(wait.has_value()) << wait.error();
    platform::WaitHandle handles[] = {*wait};
    Packet buf(1400);
    while (tun_recv(dev, buf).value_or(std::nullopt)) {
    }
    EXPECT_TRUE(platform::wait_any(handles, 0).timed_out()) << "ready with nothing waiting";

    int s = udp_socket(kToKernelPort);
    ASSERT_GE(s, 0) << std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kToDevicePort);
    to.sin_addr.s_addr = htonl(0x0A090002);
    std::uint32_t next = 0;
    // More than the reads kept posted, then a few; each time some are taken
    // and the handle must stay ready for the rest, until all are read in order.
    for (std::uint32_t count : {300u, 5u}) {
      const std::uint32_t end = next + count;
      for (std::uint32_t i = next; i < end; ++i) {
        ASSERT_EQ(::sendto(s, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
      }
      std::uint32_t taken = 0;
      while (next < end) {
        ASSERT_TRUE(platform::wait_any(handles, 2000).ready()) << "asleep with packet " << next << " waiting";
        auto got = tun_recv(dev, buf);
        ASSERT_TRUE(got.has_value()) << got.error();
        if (!*got) continue;
        long seq = our_seq(buf, **got);
        if (seq < 0) continue;
        ASSERT_EQ(seq, static_cast<long>(next));
        ++next;
        if (++taken == 3 && next < end) {
          EXPECT_TRUE(platform::wait_any(handles, 0).ready()) << "not ready with packets waiting";
        }
      }
      EXPECT_TRUE(platform::wait_any(handles, 0).timed_out()) << "ready after every packet was read";
    }
    ::close(s);
  });
}

TEST_P(TunBatch, ReadsFailOnceTheInterfaceIsGone) {
  with_device("tunbgone", [](const qf::test::NetNs& ns, TunDevice& dev) {
    ASSERT_EQ(ns.exec("ip link del qft0"), 0);
    auto wait = tun_read_wait_event(dev);
    ASSERT_TRUE(wait.has_value()) << wait.error();
    platform::WaitHandle handles[] = {*wait};
    Packet buf(1400);
    std::expected<std::optional<std::size_t>, std::string> r;
    for (int i = 0; i < 100 && r.has_value(); ++i) {
      EXPECT_TRUE(platform::wait_any(handles, 2000).ready());
      r = tun_recv(dev, buf);
    }
    ASSERT_FALSE(r.has_value());
    const std::string gone = "从 wintun qft0 读取失败:File descriptor in bad state (os error 77)";
    EXPECT_EQ(r.error(), gone);
    // The error is handed out once per read, and no longer wakes the reader:
    // a reader waiting on the handle between reads must not spin.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(platform::wait_any(handles, 50).timed_out()) << "ready after the device went, read " << i;
      r = tun_recv(dev, buf);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), gone);
    }
    // Sending to the vanished interface fails quietly (logged by the adapter).
    auto sent = tun_send(dev, udp_packet(1, kToKernelPort));
    ASSERT_TRUE(sent.has_value());
    tun_flush(dev);
  });
}

INSTANTIATE_TEST_SUITE_P(Io, TunBatch, ::testing::Values(Io::Batched, Io::Plain),
                         [](const ::testing::TestParamInfo<Io>& p) {
                           return p.param == Io::Batched ? "Batched" : "Plain";
                         });

}  // namespace
}  // namespace qf::mesh0
