// The kernel's TCP as the peer of our stack, through a TUN device in a
// throw-away namespace: what a real client sees.

#include "tests/client/tcpip/tun_stack.hpp"

#include <gtest/gtest.h>

namespace qf::tcpip::test {
namespace {

using namespace std::chrono_literals;
using qf::test::NetNs;

// Echoes what the socket receives; closes once the peer has closed and
// everything is echoed.
void echo_step(TcpSocket& s) {
  // Echoes no more than both sides allow: recv_peek exposes the queued bytes, send_slice copies
  // what fits and returns that count, and only that many are consumed, so nothing is dropped that
  // was not sent.
  while (s.recv_queue() > 0 && s.can_send()) {
    std::size_t n = s.send_slice(s.recv_peek());
    s.recv_consume(n);
    // A zero-byte send means the send buffer took nothing this round; breaking stops the loop from
    // spinning on the same bytes until the next poll frees room.
    if (n == 0) break;
  }
  // Closes only after the peer's FIN (CloseWait) and with an empty receive queue, so every
  // received byte is already queued ahead of our FIN.
  if (s.state() == TcpState::kCloseWait && s.recv_queue() == 0) s.close();
}

// Either end state counts as done: the side that closes first ends in TimeWait, the other in
// Closed.
bool finished(TcpState st) { return st == TcpState::kClosed || st == TcpState::kTimeWait; }

// Sends `size` random bytes through an echo listener and compares hashes.
void echo_through(TunStack& stack, const NetNs& ns, std::size_t size, std::chrono::milliseconds limit) {
  auto h = stack.listen(8080);
  KernelClient client;
  std::atomic<bool> connected{false};
  int err = -1;
  // The kernel's connect blocks until the handshake ends, and the handshake needs stack.run to
  // poll, so it runs on its own thread; connected tells the callback when err holds the result.
  std::thread connector([&] {
    err = client.connect(ns, 8080);
    connected = true;
  });
  // The fixed seed makes the data repeatable; only its SHA-256 is kept to compare with what comes
  // back.
  auto data = random_bytes(size, 7);
  std::string want = sha256_hex(data);
  std::atomic<bool> client_done{false};
  std::int64_t got = -1;
  std::string got_sha;
  std::thread writer, reader;
  // The callback runs once per round of the stack's loop; returning true ends the run, and ok is
  // checked afterwards for a run that hit the limit.
  bool ok = stack.run(limit, [&] {
    // writer.joinable() works as a once-flag: the client threads start on the first round after
    // connect has returned.
    if (connected && !writer.joinable()) {
      connector.join();
      // A failed connect ends the run at once; the ASSERT after the joins reports err.
      if (err != 0) return true;
      // Writing and reading run on separate threads so the client drains the echo while still
      // sending; with 10 MiB a single thread would stall once both directions' buffers filled.
      writer = std::thread([&] {
        EXPECT_TRUE(client.send_all(data.data(), data.size(), static_cast<int>(limit.count())));
        // The half-close delivers the kernel's FIN, which moves our socket to CloseWait and lets
        // echo_step close after the last echoed byte.
        client.shutdown_write();
      });
      reader = std::thread([&] {
        Sha256 sha;
        // read_to_end hashes everything up to our FIN and returns the byte count, compared with
        // size after the run.
        got = client.read_to_end(sha, static_cast<int>(limit.count()));
        got_sha = sha.hex();
        client_done = true;
      });
    }
    // echo_step runs every round, also before the connection exists, when the listener has nothing
    // queued.
    if (auto* s = stack.sockets.get(h)) echo_step(*s);
    // Done needs both ends: the client has read our FIN and our socket has finished its close.
    return client_done && finished(stack.sockets.get(h)->state());
  });
  // Every started thread is joined, whatever run returned, before the locals they capture by
  // reference go out of scope.
  if (connector.joinable()) connector.join();
  if (writer.joinable()) writer.join();
  if (reader.joinable()) reader.join();
  // ASSERT, not EXPECT: without a connection the remaining results mean nothing.
  ASSERT_EQ(err, 0) << std::strerror(err);
  EXPECT_TRUE(ok) << "not done within " << limit.count() << " ms";
  EXPECT_EQ(got, static_cast<std::int64_t>(size));
  EXPECT_EQ(got_sha, want);
}

TEST(KernelPeer, EchoesTenMibBothWays) {
  QF_REQUIRE_ROOT();
  NetNs ns("tcpecho");
  TunStack stack(ns);
  ASSERT_TRUE(stack.ok());
  // 10 << 20 is 10,485,760 bytes each way, so about 20 MiB cross the TUN device.
  echo_through(stack, ns, 10 << 20, 240s);
}

TEST(KernelPeer, EchoesTenMibThroughLossReorderingAndDuplication) {
  QF_REQUIRE_ROOT();
  NetNs ns("tcploss");
  TunStack stack(ns);
  ASSERT_TRUE(stack.ok());
  qf::test::Impairment bad{0.05, 0.02, 0.02};
  // The same impairment is applied to both directions of the link.
  stack.link->impair(bad, bad);
  echo_through(stack, ns, 10 << 20, 240s);  // about 8 s here
}

// With no socket on port 9999 our stack answers the kernel's SYN with a reset, which connect
// reports as ECONNREFUSED.
TEST(KernelPeer, NoListenerIsRefused) {
  QF_REQUIRE_ROOT();
  NetNs ns("tcpref");
  TunStack stack(ns);
  ASSERT_TRUE(stack.ok());
  int err = -1;
  std::thread t([&] {
    KernelClient c;
    err = c.connect(ns, 9999);
  });
  // err stays -1 until connect returns; the stack is polled until then or for at most 60 s.
  stack.run(60s, [&] { return err != -1; });
  t.join();
  EXPECT_EQ(err, ECONNREFUSED);
}

struct SilentCase {
  const char* name;
  TunStackOptions opt;
};

TEST(KernelPeer, WithoutAnyIpOrDefaultRouteNothingAnswers) {
  QF_REQUIRE_ROOT();
  // Each case turns off one of the two conditions the interface needs before it takes packets to
  // an address that is not its own; the kernel's SYN must then get no answer at all.
  const SilentCase cases[] = {{"any-IP off", {false, true}}, {"no default route", {true, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh namespace and stack per case, so counters and the listener of the first case do not
    // reach the second.
    NetNs ns("tcpsilent");
    TunStack stack(ns, c.opt);
    ASSERT_TRUE(stack.ok());
    stack.listen(8080);
    std::atomic<int> err{-1};
    std::thread t([&] {
      KernelClient k;
      err = k.connect(ns, 8080, 1500);
    });
    stack.run(60s, [&] { return err != -1; });
    t.join();
    // No answer at all means connect runs out its timeout; a reset would give ECONNREFUSED
    // instead.
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_GT(stack.iface->stats().not_ours, 0u);
    // The SYN is counted as not ours and dropped silently, never answered with a reset.
    EXPECT_EQ(stack.iface->stats().resets_sent, 0u);
  }
}

TEST(KernelPeer, ThreeListenersTakeThreeConnectsAndTheFourthIsRefused) {
  QF_REQUIRE_ROOT();
  NetNs ns("tcpthree");
  TunStack stack(ns);
  ASSERT_TRUE(stack.ok());
  std::vector<SocketHandle> ls;
  // Three listeners on one port, each expected to take one connection; the fourth SYN finds no
  // listening socket left.
  for (int i = 0; i < 3; ++i) ls.push_back(stack.listen(8080));
  std::vector<KernelClient> clients(4);
  // Atomics because the connect threads write them while the run callback reads them; the vector
  // is sized at construction since atomics cannot be copied, then each is set to -1.
  std::vector<std::atomic<int>> errs(4);
  for (auto& e : errs) e = -1;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { errs[i] = clients[i].connect(ns, 8080); });
  stack.run(60s, [&] {
    for (auto& e : errs)
      if (e == -1) return false;
    return true;
  });
  for (auto& t : ts) t.join();
  int ok = 0, refused = 0;
  for (auto& e : errs) {
    if (e == 0) ++ok;
    if (e == ECONNREFUSED) ++refused;
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(refused, 1);
  // All three listeners hold established connections, so each took a different client.
  for (auto h : ls) EXPECT_EQ(stack.sockets.get(h)->state(), TcpState::kEstablished);
  // The kernel took our MSS: MTU - 40.
  std::string ss = ns.exec_out("ss -tin dst 100.64.5.10");
  // On failure the whole ss output is printed to show what the kernel chose.
  EXPECT_NE(ss.find("mss:1360"), std::string::npos) << ss;
}

// The kernel half-closes first; we send 1 MiB more, then close.
TEST(KernelPeer, KernelHalfClosesThenReceivesOurMegabyte) {
  QF_REQUIRE_ROOT();
  NetNs ns("tcphalf1");
  TunStack stack(ns);
  ASSERT_TRUE(stack.ok());
  auto h = stack.listen(8080);
  // A 100000-byte request from the kernel and a 1 MiB (1,048,576-byte) reply from us.
  auto request = random_bytes(100000, 3), reply = random_bytes(1 << 20, 4);
  KernelClient c;
  std::atomic<bool> done{false};
  std::int64_t got = -1;
  std::string got_sha;
  std::thread t([&] {
    // Setting done alone does not end the run: the listener never reaches a finished state, so the
    // run waits out its 60 s and ok is false.
    if (c.connect(ns, 8080) != 0) return void(done = true);
    EXPECT_TRUE(c.send_all(request.data(), request.size(), 20000));
    c.shutdown_write();
    Sha256 sha;
    got = c.read_to_end(sha, 20000);
    got_sha = sha.hex();
    done = true;
  });
  std::vector<std::uint8_t> received;
  std::size_t sent = 0;
  bool ok = stack.run(60s, [&] {
    auto& s = *stack.sockets.get(h);
    // Drains the receive queue fully each round, so the request never holds our window shut.
    while (s.recv_queue()) {
      auto chunk = s.recv_peek();
      received.insert(received.end(), chunk.begin(), chunk.end());
      s.recv_consume(chunk.size());
    }
    // The reply starts only once the kernel's FIN has put us in CloseWait; sent is the offset into
    // reply, advanced by what each round's send_slice accepts.
    if (s.state() == TcpState::kCloseWait) {
      sent += s.send_slice(std::span(reply).subspan(sent));
      // Close only after send_slice has accepted the last byte, so our FIN follows the whole
      // megabyte.
      if (sent == reply.size()) s.close();
    }
    return done && finished(s.state());
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(received, request);
  EXPECT_EQ(got, static_cast<std::int64_t>(reply.size()));
  EXPECT_EQ(got_sha, sha256_hex(reply));
}

// We half-close first; the kernel sends 1 MiB more, then closes.
TEST(KernelPeer, WeHalfCloseThenReceiveTheKernelsMegabyte) {
  QF_REQUIRE_ROOT();
  NetNs ns("tcphalf2");
  TunStack stack(ns);
  ASSERT_TRUE(stack.ok());
  auto h = stack.listen(8080);
  auto banner = random_bytes(100000, 5), reply = random_bytes(1 << 20, 6);
  KernelClient c;
  std::atomic<bool> done{false};
  std::int64_t got = -1;
  std::thread t([&] {
    if (c.connect(ns, 8080) != 0) return void(done = true);
    Sha256 sha;
    // read_to_end returns only on our FIN, so reaching the send below shows the kernel still sends
    // after our half-close.
    got = c.read_to_end(sha, 20000);  // our data, then our FIN
    EXPECT_TRUE(c.send_all(reply.data(), reply.size(), 20000));
    ::close(c.fd());
    done = true;
  });
  std::vector<std::uint8_t> received;
  std::size_t sent = 0;
  bool closed = false;
  bool ok = stack.run(60s, [&] {
    auto& s = *stack.sockets.get(h);
    // The banner goes out in slices while Established; closed keeps close from being called twice.
    if (!closed && (s.state() == TcpState::kEstablished)) {
      sent += s.send_slice(std::span(banner).subspan(sent));
      if (sent == banner.size()) s.close(), closed = true;
    }
    // Drains every round, which keeps our receive window open for the kernel's megabyte after our
    // FIN.
    while (s.recv_queue()) {
      auto chunk = s.recv_peek();
      received.insert(received.end(), chunk.begin(), chunk.end());
      s.recv_consume(chunk.size());
    }
    return done && finished(s.state());
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, static_cast<std::int64_t>(banner.size()));
  EXPECT_EQ(received.size(), reply.size());
  EXPECT_TRUE(received == reply);
  // We closed first, so our socket ends in TimeWait, not Closed.
  EXPECT_EQ(stack.sockets.get(h)->state(), TcpState::kTimeWait);
}

// Each side's reader pauses 2 s: the windows close and reopen.
TEST(KernelPeer, ZeroWindowBothWays) {
  QF_REQUIRE_ROOT();
  NetNs ns("tcpzero");
  TunStack stack(ns);
  ASSERT_TRUE(stack.ok());
  auto h = stack.listen(8080);
  auto down = random_bytes(1 << 20, 8), up = random_bytes(1 << 20, 9);
  KernelClient c;
  std::atomic<bool> done{false};
  std::int64_t got = -1;
  std::string got_sha;
  std::thread t([&] {
    if (c.connect(ns, 8080, 30000, 4096) != 0) return void(done = true);
    // The client's upload runs on its own thread so it continues while read_to_end holds off for 2
    // s.
    std::thread w([&] {
      EXPECT_TRUE(c.send_all(up.data(), up.size(), 30000));
      c.shutdown_write();
    });
    Sha256 sha;
    got = c.read_to_end(sha, 30000, 2000);  // reads nothing for 2 s
    got_sha = sha.hex();
    w.join();
    done = true;
  });
  std::vector<std::uint8_t> received;
  std::size_t sent = 0;
  // Taken before the run so our own reader starts reading about 2 s later, as the kernel's does.
  auto start = mesh0::clock_now();
  bool ok = stack.run(60s, [&] {
    auto& s = *stack.sockets.get(h);
    // Sends in CloseWait too: the kernel may finish its upload and half-close before our 1 MiB is
    // all out.
    if (s.state() == TcpState::kEstablished || s.state() == TcpState::kCloseWait) {
      sent += s.send_slice(std::span(down).subspan(sent));
    }
    if (mesh0::clock_now() - start > 2s) {  // our reader starts after 2 s
      while (s.recv_queue()) {
        auto chunk = s.recv_peek();
        received.insert(received.end(), chunk.begin(), chunk.end());
        s.recv_consume(chunk.size());
      }
    }
    // Close only when the kernel has half-closed, all of down was accepted and nothing waits to be
    // read.
    if (s.state() == TcpState::kCloseWait && sent == down.size() && s.recv_queue() == 0) s.close();
    return done && finished(s.state());
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(got_sha, sha256_hex(down));
  EXPECT_TRUE(received == up);
  // These counters on the device are the zero windows each side advertised; both above zero shows
  // each reader's pause filled the other side's window.
  EXPECT_GT(stack.dev->kernel_zero_windows.load(), 0u);
  EXPECT_GT(stack.dev->our_zero_windows.load(), 0u);
}

}  // namespace
}  // namespace qf::tcpip::test
