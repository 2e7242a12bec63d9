/*
 * Moves IP packets between a TUN device and the test, passing each one through a seeded
 * ImpairedPath for its direction. Packets the kernel sends are read from the descriptor, impaired,
 * and queued in ready_; packets the test writes are impaired and then written straight to the
 * device. Reordering holds at most one packet per direction until the next packet passes or
 * flush() releases it.
 */
#include "tests/support/tun_link.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <fmt/format.h>
#include <thread>

namespace qf::test {

std::vector<Bytes> ImpairedPath::pass(Bytes p) {
  std::vector<Bytes> out;
  // Loss is drawn first, so a lost packet takes no duplicate or reorder draw and leaves any held
  // packet in place.
  if (chance(imp_.loss)) return out;
  bool twice = chance(imp_.duplicate);
  // Only one packet is held at a time; while one is held, the next always goes out first, followed
  // by the held one, which swaps their order.
  if (!held_ && chance(imp_.reorder)) {
    held_ = std::move(p);
    return out;
  }
  out.push_back(p);
  if (twice) out.push_back(p);
  if (held_) {
    out.push_back(std::move(*held_));
    held_.reset();
  }
  return out;
}

std::optional<Bytes> ImpairedPath::flush() {
  auto h = std::move(held_);
  held_.reset();
  return h;
}

std::unique_ptr<TunLink> TunLink::open(const NetNs& ns, const std::string& ifname, unsigned mtu,
                                       const std::vector<std::string>& routes, std::string& why) {
  int fd = -1;
  // The device is created on a helper thread that enters the namespace, so it appears there rather
  // than in the test's own namespace; the descriptor stays usable after the thread ends.
  std::thread th([&] {
    if (!ns.enter_this_thread()) {
      why = "cannot enter the namespace";
      return;
    }
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      why = fmt::format("open /dev/net/tun: {}", std::strerror(errno));
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      why = fmt::format("TUNSETIFF: {}", std::strerror(errno));
      ::close(fd);
      fd = -1;
    }
  });
  th.join();
  // A failure inside the thread leaves fd at -1 with `why` already set.
  if (fd < 0) return nullptr;
  ns.exec(fmt::format("ip link set {} mtu {} up", ifname, mtu));
  for (const auto& r : routes) {
    if (ns.exec(fmt::format("ip route add {} dev {}", r, ifname)) != 0) {
      why = fmt::format("ip route add {} failed", r);
      ::close(fd);
      return nullptr;
    }
  }
  return std::unique_ptr<TunLink>(new TunLink(fd, mtu, 0x5eed));
}

TunLink::~TunLink() {
  if (fd_ >= 0) ::close(fd_);
}

void TunLink::impair(const Impairment& to_kernel, const Impairment& from_kernel) {
  to_kernel_.set(to_kernel);
  from_kernel_.set(from_kernel);
}

std::optional<Bytes> TunLink::read() {
  // The descriptor is nonblocking, so a read with nothing pending returns -1 and ends the loop
  // with no packet; a read whose packet was lost or held loops to read again.
  while (ready_.empty()) {
    Bytes buf(65536);
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    for (auto& p : from_kernel_.pass(std::move(buf))) ready_.push_back(std::move(p));
  }
  Bytes p = std::move(ready_.front());
  ready_.pop_front();
  return p;
}

void TunLink::write_now(const Bytes& p) { (void)!::write(fd_, p.data(), p.size()); }

void TunLink::write(Bytes p) {
  for (auto& q : to_kernel_.pass(std::move(p))) write_now(q);
}

void TunLink::wait(int ms) {
  pollfd pfd{fd_, POLLIN, 0};
  ::poll(&pfd, 1, ms);
}

void TunLink::flush() {
  if (auto p = to_kernel_.flush()) write_now(*p);
  // A held packet from the kernel joins the read queue behind anything already waiting there.
  if (auto p = from_kernel_.flush()) ready_.push_back(std::move(*p));
}

}  // namespace qf::test
