/*
 * Tests ManualResetEvent and wait_any. An event stays set until reset, and waiting never clears
 * it. wait_any reports the lowest ready index, a timeout, or a system error. It also tests waking
 * from another thread and a UDP socket's read handle used as a wait source.
 */
#include "platform/event.hpp"
#include "platform/sys_error.hpp"
#include "platform/udp_socket.hpp"
#include "platform/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qf::platform {
namespace {

// Each event is shared through a shared_ptr, so a thread can hold its own copy of the pointer.
std::shared_ptr<ManualResetEvent> new_event() {
  auto e = ManualResetEvent::create();
  EXPECT_TRUE(e.has_value());
  return *e;
}

TEST(ManualResetEvent, StaysSetUntilReset) {
  auto e = new_event();
  EXPECT_FALSE(e->is_set());
  e->set();
  e->set();
  EXPECT_TRUE(e->is_set());
  WaitHandle h[] = {e->wait_handle()};
  // A timeout of 0 only polls, and repeating the poll finds the event still set.
  EXPECT_TRUE(wait_any(h, 0).ready());
  EXPECT_TRUE(wait_any(h, 0).ready());  // waiting does not consume it
  e->reset();
  EXPECT_FALSE(e->is_set());
  EXPECT_TRUE(wait_any(h, 0).timed_out());
  e->reset();  // resetting a clear event is harmless
  EXPECT_FALSE(e->is_set());
}

TEST(WaitAny, ReportsLowestReadyIndex) {
  auto a = new_event(), b = new_event(), c = new_event();
  WaitHandle hs[] = {a->wait_handle(), b->wait_handle(), c->wait_handle()};
  c->set();
  // Only c is set, so index 2 is reported. Once b and then a are set, the lowest set index wins.
  auto r = wait_any(hs, 1000);
  ASSERT_TRUE(r.ready());
  EXPECT_EQ(r.index, 2u);
  b->set();
  EXPECT_EQ(wait_any(hs, 1000).index, 1u);
  a->set();
  EXPECT_EQ(wait_any(hs, 1000).index, 0u);
}

TEST(WaitAny, TimesOutAndWakesFromAnotherThread) {
  auto e = new_event();
  WaitHandle hs[] = {e->wait_handle()};
  EXPECT_TRUE(wait_any(hs, 10).timed_out());
  std::thread t([e] {
    // The 20 ms delay makes wait_any block before the set arrives. The 60-second limit only bounds
    // a hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e->set();
  });
  auto r = wait_any(hs, 60000);
  t.join();
  EXPECT_TRUE(r.ready());
}

TEST(WaitAny, SocketReadReadiness) {
  auto s = UdpSocket::create(SockAddr::Family::V4);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->bind(SockAddr::v4({127, 0, 0, 1}, 0)).has_value());
  auto self = s->local_addr();
  ASSERT_TRUE(self.has_value());
  auto e = new_event();
  WaitHandle hs[] = {s->read_wait_handle(), e->wait_handle()};
  EXPECT_TRUE(wait_any(hs, 0).timed_out());
  std::uint8_t byte = 7;
  ASSERT_TRUE(s->send_to({&byte, 1}, *self).has_value());
  WaitHandle socket_only[] = {s->read_wait_handle()};
  // Waiting on the socket alone first ensures the datagram has arrived before the event is set.
  ASSERT_TRUE(wait_any(socket_only, 60000).ready()) << "the datagram never came";
  e->set();
  auto r = wait_any(hs, 1000);
  ASSERT_TRUE(r.ready());
  // Both handles are ready now, and the socket's index 0 is reported ahead of the event's index 1.
  EXPECT_EQ(r.index, 0u);
}

TEST(WaitAny, InvalidHandleFailsWithSystemError) {
  // A default-built handle is invalid, so the wait fails with a nonzero system error code.
  WaitHandle hs[] = {WaitHandle{}};
  auto r = wait_any(hs, 0);
  EXPECT_TRUE(r.failed());
  EXPECT_NE(r.error, 0);
  EXPECT_NE(sys_error_text(r.error).find("os error"), std::string::npos);
}

}  // namespace
}  // namespace qf::platform
