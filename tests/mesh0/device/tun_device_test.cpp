// The device over a real TUN interface inside a throw-away network namespace;
// the kernel (ip, ping) is the oracle.

#include "mesh0/device/tun.hpp"

#include "platform/wait.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

namespace qf::mesh0 {
namespace {

using Packet = std::vector<std::uint8_t>;

// Runs `body` on a thread that has entered `ns` (the device, its interface
// and the netsh runs all live there).
template <typename F>
void in_ns(const qf::test::NetNs& ns, F body) {
  // The thread captures `ns` and `body` by reference, which holds only because join below waits
  // before in_ns returns; a failed ASSERT here ends just the lambda, so `body` is skipped but the
  // failure is still recorded for the test.
  std::thread th([&] {
    ASSERT_TRUE(ns.enter_this_thread());
    body();
  });
  th.join();
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  // With an odd length, the last byte is summed as the high half of a word whose low byte is zero.
  // For example, with n = 9 the four pairs are summed, then p[8] << 8 is added. ICMP payloads can
  // have odd lengths, so this case matters.
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The complement is taken after the carries are folded into 16 bits. A region that already holds
  // its correct checksum sums to 0xFFFF, so it yields 0 here.
  return static_cast<std::uint16_t>(~sum);
}

// Turns an ICMP echo request into its reply in place; false for anything else.
bool make_echo_reply(Packet& p) {
  // The packet needs at least 28 bytes (a 20-byte IPv4 header plus the 8-byte ICMP header),
  // version 4 and protocol 1.
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return false;
  // The header length is the low nibble times 4, so 0x45 gives 20. Options can make it longer,
  // which is why the next line checks the size against ihl + 8 again and requires ICMP type 8.
  std::size_t ihl = (p[0] & 0x0F) * 4u;
  if (p.size() < ihl + 8 || p[ihl] != 8) return false;
  // Swapping source (bytes 12..15) and destination (16..19) sends the reply back to the pinging
  // address.
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[ihl] = 0;
  // Both checksum fields are zeroed before summing, so the old value does not count in the new
  // one. The identifier, sequence and payload are kept as they are, and the ICMP sum covers all of
  // them.
  p[ihl + 2] = p[ihl + 3] = 0;
  auto c = checksum(p.data() + ihl, p.size() - ihl);
  p[ihl + 2] = static_cast<std::uint8_t>(c >> 8);
  p[ihl + 3] = static_cast<std::uint8_t>(c);
  p[10] = p[11] = 0;
  c = checksum(p.data(), ihl);
  p[10] = static_cast<std::uint8_t>(c >> 8);
  p[11] = static_cast<std::uint8_t>(c);
  return true;
}

TEST(TunDevice, KernelPingIsAnsweredThroughTheDevice) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs ns("tunping");
  in_ns(ns, [&] {
    auto dev = tun_open("qft0", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error();
    EXPECT_EQ(dev->name, "qft0");
    EXPECT_FALSE(dev->vnet_hdr);
    // `ip -o` prints one line starting "N: qft0: <flags> mtu ..."; the first token, up to the
    // space, is compared with if_index followed by a colon.
    auto link = ns.exec_out("ip -o link show qft0");
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    // The index the route commands take is the kernel's own for the interface.
    EXPECT_EQ(fmt::format("{}:", dev->if_index), link.substr(0, link.find(' '))) << link;

    auto addr = tun_set_address("qft0", 0x0A090001, 24);
    ASSERT_TRUE(addr.has_value()) << addr.error();
    EXPECT_NE(ns.exec_out("ip -o -4 addr show qft0").find("inet 10.9.0.1/24"), std::string::npos);

    auto wait = tun_read_wait_event(*dev);
    ASSERT_TRUE(wait.has_value()) << wait.error();
    platform::WaitHandle handles[] = {*wait};
    // Drain what the kernel sent when the link came up (router solicitations...).
    Packet buf(1400);
    // value_or(nullopt) turns both an error and "nothing waiting" into an empty optional, so the
    // loop stops on either one.
    while (tun_recv(*dev, buf).value_or(std::nullopt)) {
    }
    // A timeout of 0 only polls. timed_out means the read event is not signalled once the queue is
    // empty.
    EXPECT_TRUE(platform::wait_any(handles, 0).timed_out());

    // ping runs on another thread because this thread must answer it. It exits with 0 only if
    // replies come back within its 2-second wait.
    auto ping = std::async(std::launch::async, [&] { return ns.exec("ping -c 3 -i 0.2 -W 2 -q 10.9.0.2"); });
    int replies = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The 10-second cap ends the loop if the device never delivers. The 500 ms wait lets the loop
    // recheck both conditions.
    while (replies < 3 && std::chrono::steady_clock::now() < until) {
      if (!platform::wait_any(handles, 500).ready()) continue;
      auto got = tun_recv(*dev, buf);
      ASSERT_TRUE(got.has_value()) << got.error();
      if (!*got) continue;
      // Only the **got bytes that were read are copied; the rest of the 1400-byte buffer is stale.
      Packet pkt(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got));
      if (!make_echo_reply(pkt)) continue;
      auto sent = tun_send(*dev, pkt);
      ASSERT_TRUE(sent.has_value()) << sent.error();
      EXPECT_TRUE(*sent);
      // Each reply is flushed at once, because a queued send is only certain to reach the kernel
      // after tun_flush.
      tun_flush(*dev);
      ++replies;
    }
    EXPECT_EQ(ping.get(), 0) << "the kernel's ping got no answers";
    EXPECT_EQ(replies, 3);
    while (tun_recv(*dev, buf).value_or(std::nullopt)) {
    }
    EXPECT_TRUE(platform::wait_any(handles, 0).timed_out()) << "ready with nothing waiting";

    // What runs is the private copy of the checked bytes, not the file.
    std::ifstream maps("/proc/self/maps");
    // The whole maps file is read; a mapping named with the memfd: prefix shows the library is
    // backed by an anonymous memory file.
    std::string all((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_NE(all.find("memfd:qf-dynlib"), std::string::npos);
  });
  // This runs after the lambda, once `dev` is destroyed. A nonzero exit from `ip link show` means
  // the interface was removed with the device.
  EXPECT_NE(ns.exec("ip link show qft0 >/dev/null 2>&1"), 0) << "the interface outlives its device";
}

TEST(TunDevice, PacketSizesBuffersAndFullRing) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs ns("tunsize");
  in_ns(ns, [&] {
    auto dev = tun_open("qft0", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error();
    Packet buf(1400), small(1399);
    // A buffer smaller than the MTU is refused outright, even before anything is read.
    EXPECT_FALSE(tun_recv(*dev, small).has_value());
    while (tun_recv(*dev, buf).value_or(std::nullopt)) {
    }
    // "Nothing waiting" is a value holding an empty optional, which is distinct from an error.
    auto empty = tun_recv(*dev, buf);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_FALSE(empty->has_value());

    // A hook in the loaded library injects packets straight into the receive queue, bypassing the
    // kernel.
    auto queue =
        reinterpret_cast<QF_ADAPTER_TEST_QUEUE_RECEIVE_FUNC>(tun_library_symbol(*dev, "QfAdapterTestQueueReceive"));
    ASSERT_NE(queue, nullptr);
    queue(dev->session->handle, nullptr, 0);  // a zero-length packet is consumed, nothing returned
    auto zero = tun_recv(*dev, buf);
    ASSERT_TRUE(zero.has_value());
    EXPECT_FALSE(zero->has_value());
    Packet big(1500, 0x45);
    queue(dev->session->handle, big.data(), static_cast<std::uint32_t>(big.size()));  // longer than the buffer
    // A packet longer than the buffer is dropped and reported as nothing read, not as an error;
    // one of exactly 1400 bytes is delivered whole.
    auto over = tun_recv(*dev, buf);
    ASSERT_TRUE(over.has_value());
    EXPECT_FALSE(over->has_value());
    queue(dev->session->handle, big.data(), 1400);
    auto exact = tun_recv(*dev, buf);
    ASSERT_TRUE(exact.has_value() && exact->has_value());
    EXPECT_EQ(**exact, 1400u);

    Packet mtu_pkt(1400, 0), too_big(1401, 0);
    // 0x45 marks IPv4 with a 20-byte header. 1401 bytes exceeds the MTU, and an empty packet is
    // refused.
    mtu_pkt[0] = 0x45;
    EXPECT_EQ(tun_send(*dev, mtu_pkt).value_or(false), true);
    EXPECT_FALSE(tun_send(*dev, too_big).has_value());
    EXPECT_FALSE(tun_send(*dev, Packet{}).has_value());

    auto set_full =
        reinterpret_cast<QF_ADAPTER_TEST_SET_SEND_FULL_FUNC>(tun_library_symbol(*dev, "QfAdapterTestSetSendFull"));
    ASSERT_NE(set_full, nullptr);
    // With the send ring forced full, tun_send succeeds with false (not queued) instead of
    // failing. Clearing the flag restores normal sends.
    set_full(dev->session->handle, 1);
    auto full = tun_send(*dev, mtu_pkt);
    ASSERT_TRUE(full.has_value());
    EXPECT_FALSE(*full);
    set_full(dev->session->handle, 0);
    EXPECT_EQ(tun_send(*dev, mtu_pkt).value_or(false), true);
  });
}

TEST(TunDevice, MtuBoundsAndExistingInterface) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs ns("tunmtu");
  in_ns(ns, [&] {
    // 512 and 9000 are the inclusive bounds; 511 and 9001 fail in the table below. Each `dev` is
    // destroyed at the end of its iteration, so qft0 can be created again.
    for (std::uint32_t mtu : {512u, 9000u}) {
      auto dev = tun_open("qft0", mtu);
      ASSERT_TRUE(dev.has_value()) << dev.error();
      EXPECT_NE(ns.exec_out("ip -o link show qft0").find(fmt::format("mtu {}", mtu)), std::string::npos);
    }
    // An interface of that name already exists: creation fails, opening it works.
    ASSERT_EQ(ns.exec("ip tuntap add dev qft1 mode tun"), 0);
    auto dev = tun_open("qft1", 1280);
    ASSERT_TRUE(dev.has_value()) << dev.error();
    EXPECT_NE(ns.exec_out("ip -o link show qft1").find("mtu 1280"), std::string::npos);
    // Both fail (an interface that is not a TUN device): the creation error is shown.
    auto lo = tun_open("lo", 1400);
    ASSERT_FALSE(lo.has_value());
    EXPECT_EQ(lo.error(), "创建 wintun 适配器 lo 失败:File exists (os error 17) —— 需要管理员权限");
  });
}

TEST(TunFailureTexts, Table) {
  // The size checks come before the device is touched, so a device that was
  // never opened shows them.
  TunDevice idle;
  idle.name = "qft0";
  idle.mtu = 1400;
  Packet buf1399(1399), empty, big(1401);
  // The same device in offload mode: frames with their header, whole frames read.
  TunDevice idle_vnet;
  idle_vnet.name = "qft0";
  idle_vnet.mtu = 1400;
  idle_vnet.vnet_hdr = true;
  Packet header_only(12), frame_too_big(65548), buf_65546(65546);
  auto scratch = std::filesystem::temp_directory_path() / fmt::format("qf-tunfail-{}", ::getpid());
  std::filesystem::create_directories(scratch);
  // A success maps to "(ok)", so a call that should have failed shows up as a mismatched row.
  auto err = [](auto r) { return r.has_value() ? std::string("(ok)") : r.error(); };
  // The offload limit 65547 is the 12-byte header plus 65535. buf_65546 is one byte short of it,
  // and header_only is a header with no packet after it.
  const std::pair<std::string, std::string> rows[] = {
      {err(tun_open("qft0", 511)), "MTU 511 非法:需 512..=9000(与 node.toml 的 underlay.mtu 校验一致)"},
      {err(tun_open("qft0", 9001)), "MTU 9001 非法:需 512..=9000(与 node.toml 的 underlay.mtu 校验一致)"},
      {err(tun_open_at("/nonexistent-qf-dir", "qft0", 1400)),
       "释放 wintun.dll 到 /nonexistent-qf-dir 失败:No such file or directory (os error 2) —— "
       "请以管理员身份运行,或把程序放到可写目录"},
      {err(tun_open_at(scratch, "", 1400)),
       "创建 wintun 适配器  失败:Invalid argument (os error 22) —— 需要管理员权限"},
      {err(tun_recv(idle, buf1399)),
       "读缓冲区只有 1399 字节,小于接口 MTU 1400 字节:内核会截断报文(现象是校验和错/连接重置),请按 MTU 分配缓冲"},
      {err(tun_send(idle, empty)), "拒绝向 TUN 接口 qft0 写入空报文"},
      {err(tun_send(idle, big)), "报文 1401 字节超过接口 qft0 的 MTU 1400 字节:内核会拒收,应由上层先分片或降低 MTU"},
      {err(tun_send_frame(idle, big)), "接口 qft0:Windows wintun 不支持聚合帧(vnet_hdr)写入"},
      {err(tun_recv(idle_vnet, buf_65546)), "读缓冲区只有 65546 字节,小于卸载模式的最大帧 65547 字节"},
      {err(tun_send_frame(idle_vnet, header_only)), "拒绝向 TUN 接口 qft0 写入空帧"},
      {err(tun_send_frame(idle_vnet, frame_too_big)),
       "聚合帧 65548 字节超过 vnet 上限 65547(IP 总长是 u16):内核会拒收,拼包逻辑应当早已封口"},
      {err(netsh_run({"interface", "ipv4", "show", "x y"})),
       "netsh interface ipv4 show x y 失败:netsh: unsupported command: interface ipv4 show x y"},
      {err(tun_set_address("qf-no-such-if", 0x0A090001, 40)),
       "给 qf-no-such-if 配地址 10.9.0.1/40 失败:netsh interface ipv4 set address name=\"qf-no-such-if\" "
       "source=static addr=10.9.0.1 mask=255.255.255.255 gateway=none store=active 失败:"
       "Device \"qf-no-such-if\" does not exist."},
  };
  // The scratch directory carries the pid in its name so concurrent runs do not share it.
  for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
  std::filesystem::remove_all(scratch);
}

TEST(TunFailureTexts, ReadFromAVanishedInterface) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs ns("tungone");
  in_ns(ns, [&] {
    auto dev = tun_open("qft0", 1400);
    ASSERT_TRUE(dev.has_value()) << dev.error();
    ASSERT_EQ(ns.exec("ip link del qft0"), 0);
    // Packets taken from the interface before it went away (the kernel's own
    // link-up traffic) may still come first; then every read fails.
    auto wait = tun_read_wait_event(*dev);
    ASSERT_TRUE(wait.has_value()) << wait.error();
    platform::WaitHandle handles[] = {*wait};
    Packet buf(1400);
    // A default-constructed `r` holds a value (an empty optional), so the loop runs. It stops at
    // the first error; up to 100 reads allow for packets queued before the delete.
    std::expected<std::optional<std::size_t>, std::string> r;
    for (int i = 0; i < 100 && r.has_value(); ++i) {
      EXPECT_TRUE(platform::wait_any(handles, 2000).ready()) << "no error reported for the vanished interface";
      r = tun_recv(*dev, buf);
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "从 wintun qft0 读取失败:File descriptor in bad state (os error 77)");
  });
}

TEST(TunSetAddress, PrefixMasks) {
  const std::pair<int, const char*> cases[] = {
      {0, "0.0.0.0"},          {1, "128.0.0.0"},        {24, "255.255.255.0"},   {31, "255.255.255.254"},
      {32, "255.255.255.255"}, {33, "255.255.255.255"}, {255, "255.255.255.255"}};
  // Prefixes above 32 clamp to all ones, as in the /40 row of the failure table.
  for (auto [p, m] : cases) EXPECT_EQ(tun_prefix_mask(static_cast<std::uint8_t>(p)), m) << p;
}

TEST(NetshErrorDetail, PrefersTrimmedStandardError) {
  struct Case {
    const char *out, *err, *detail;
  };
  const Case cases[] = {
      {"out", "  err\r\n", "err"},           {" 找不到元素。\r\n", "", "找不到元素。"}, {"", "", ""},
      {"\xE3\x80\x80x\xC2\xA0", " \t", "x"}, {"", "bad\xFF", "bad\xEF\xBF\xBD"},
  };
  // Standard error wins when it has text after trimming; an all-blank one falls back to standard
  // output. A bad trailing byte is replaced, not kept.
  for (const auto& c : cases) EXPECT_EQ(netsh_error_detail(c.out, c.err), c.detail) << c.out << "|" << c.err;
}

}  // namespace
}  // namespace qf::mesh0
