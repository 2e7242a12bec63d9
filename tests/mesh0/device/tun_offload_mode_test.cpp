// The device in offload mode over real TUN interfaces, with the batched rings
// and with the one-call-per-packet path (io_uring refused by a seccomp filter
// on the opening thread):
//
//   ns A: qft0 10.81.0.1 (offload)  <-- this test copies frames as they are -->  ns B: qft0 10.81.0.2 (offload)
//
// The kernels on both sides are the oracle: A's TCP hands over super-frames
// with offload headers, which B's kernel must take as they are (checksums
// completed from the headers, segments cut by B's stack), and ping goes
// through as single frames behind empty headers. A library told to refuse
// offload mode leaves a plain device with the reason.

#include "mesh0/device/tun.hpp"
#include "mesh0/device/tun_offload.hpp"

#include "platform/wait.hpp"
#include "tests/support/io_uring_refusal.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace qf::mesh0 {
namespace {

using Packet = std::vector<std::uint8_t>;

enum class Io { Batched, Plain };

void PrintTo(Io io, std::ostream* os) { *os << (io == Io::Batched ? "Batched" : "Plain"); }

// Opens "qft0" in `ns` in the given mode with address 10.81.0.<host>/24.
std::expected<TunDevice, std::string> open_in(const qf::test::NetNs& ns, TunMode mode, Io io, int host) {
  std::promise<std::expected<TunDevice, std::string>> p;
  std::thread th([&] {
    if (!ns.enter_this_thread()) return p.set_value(std::unexpected(std::string("cannot enter the namespace")));
    if (io == Io::Plain && !qf::test::refuse_io_uring_here()) return p.set_value(std::unexpected(std::strerror(errno)));
    auto dev = tun_open("qft0", 1400, mode);
    if (dev) {
      if (auto a = tun_set_address("qft0", 0x0A510000u + static_cast<std::uint32_t>(host), 24); !a)
        return p.set_value(std::unexpected(a.error()));
    }
    p.set_value(std::move(dev));
  });
  th.join();
  return p.get_future().get();
}

// What crossed the wire one way.
struct WireStats {
  std::uint64_t frames = 0, super_frames = 0, unsplittable = 0;
};

// Copies every frame from `from` to `to` unchanged; notes each frame's shape.
void pump_once(TunDevice& from, TunDevice& to, Packet& buf, WireStats& st) {
  for (;;) {
    auto r = tun_recv(from, buf);
    ASSERT_TRUE(r.has_value()) << r.error();
    if (!*r) break;
    std::span<const std::uint8_t> frame(buf.data(), **r);
    ++st.frames;
    PacketBytes out;
    SegmentList segs;
    if (!vnet_split(frame, out, segs)) ++st.unsplittable;
    const auto gso = vnet_hdr_read(frame).gso_type & ~kVnetGsoEcn;
    if (frame.size() > kVnetHdrLen + 1400 && (gso == kVnetGsoTcpV4 || gso == kVnetGsoTcpV6)) ++st.super_frames;
    auto sent = tun_send_frame(to, frame);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_TRUE(*sent);
  }
  tun_flush(to);
}

class TunDeviceOffload : public ::testing::TestWithParam<Io> {};

TEST_P(TunDeviceOffload, KernelTcpCrossesAsSuperFramesAndArrivesIntact) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs na("tunoffa"), nb("tunoffb");
  for (const auto* ns : {&na, &nb}) ASSERT_EQ(ns->exec("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"), 0);
  auto a = open_in(na, TunMode::Offload, GetParam(), 1);
  ASSERT_TRUE(a.has_value()) << a.error();
  auto b = open_in(nb, TunMode::Offload, GetParam(), 2);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_TRUE(a->vnet_hdr && b->vnet_hdr);
  EXPECT_EQ(a->offload_refused, "");
  auto batched = reinterpret_cast<QF_ADAPTER_TEST_BATCHED_FUNC>(tun_library_symbol(*a, "QfAdapterTestBatched"));
  ASSERT_NE(batched, nullptr);
  EXPECT_EQ(batched(a->session->handle), GetParam() == Io::Batched ? 1 : 0);

  std::atomic<bool> stop{false};
  WireStats ab, ba;
  std::thread wire([&] {
    auto wa = tun_read_wait_event(*a), wb = tun_read_wait_event(*b);
    ASSERT_TRUE(wa && wb);
    platform::WaitHandle handles[] = {*wa, *wb};
    Packet buf(kVnetFrameMax);
    while (!stop) {
      platform::wait_any(handles, 100);
      pump_once(*a, *b, buf, ab);
      pump_once(*b, *a, buf, ba);
    }
  });
  EXPECT_EQ(na.exec("ping -c 3 -i 0.2 -W 2 -q 10.81.0.2 >/dev/null"), 0);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qf-tunoff-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto copy = test::tcp_copy(na, nb, "10.81.0.2", 5003, 4 << 20, 60, dir);
  stop = true;
  wire.join();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(copy.send_rc, 0);
  EXPECT_EQ(copy.sent_sum, copy.got_sum);
  EXPECT_GT(ab.super_frames, 0u) << ab.frames << " frames, none a TCP super-frame";
  EXPECT_EQ(ab.unsplittable + ba.unsplittable, 0u);
}

INSTANTIATE_TEST_SUITE_P(Io, TunDeviceOffload, ::testing::Values(Io::Batched, Io::Plain),
                         [](const auto& i) { return std::string(i.param == Io::Batched ? "Batched" : "Plain"); });

TEST(TunDeviceOffloadRefused, ThePlainDeviceIsOpenedWithTheReason) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs ns("tunoffno");
  ::setenv("QF_ADAPTER_REFUSE_OFFLOAD", "1", 1);
  auto dev = open_in(ns, TunMode::Offload, Io::Batched, 1);
  ::unsetenv("QF_ADAPTER_REFUSE_OFFLOAD");
  ASSERT_TRUE(dev.has_value()) << dev.error();
  EXPECT_FALSE(dev->vnet_hdr);
  EXPECT_EQ(dev->offload_refused, "Operation not supported (os error 95)");
  // Plain again: packets without headers, frames refused.
  Packet pkt(60, 0);
  pkt[0] = 0x45;
  EXPECT_EQ(tun_send(*dev, pkt).value_or(false), true);
  Packet frame(kVnetHdrLen, 0);
  frame.insert(frame.end(), pkt.begin(), pkt.end());
  auto refused = tun_send_frame(*dev, frame);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "接口 qft0:Windows wintun 不支持聚合帧(vnet_hdr)写入");
}

}  // namespace
}  // namespace qf::mesh0
