#pragma once
// Test support: a TUN device inside a test namespace, for putting a packet
// stack of ours on the far side of the kernel's own TCP. Packets cross with
// seeded loss, reordering and duplication (the link stands in for netem).

#include "tests/support/netns.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qf::test {

using Bytes = std::vector<std::uint8_t>;

// Per direction: the chance that a packet is lost, held back behind the
// next one, or sent twice.
struct Impairment {
  double loss = 0;
  double reorder = 0;
  double duplicate = 0;
};

// One direction of impairment with its own seeded generator.
class ImpairedPath {
 public:
  explicit ImpairedPath(std::uint32_t seed) : rng_(seed) {}
  void set(const Impairment& imp) { imp_ = imp; }
  // The packets that go on for `p` (none, one or two, maybe a held one).
  std::vector<Bytes> pass(Bytes p);
  // The packet held back for reordering, if any.
  std::optional<Bytes> flush();

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  Impairment imp_;
  std::mt19937 rng_;
  std::optional<Bytes> held_;
};

class TunLink {
 public:
  // Creates TUN `ifname` inside `ns` with `mtu`, brings it up and routes
  // `routes` (CIDR texts) into it; nothing on failure, with the reason.
  static std::unique_ptr<TunLink> open(const NetNs& ns, const std::string& ifname, unsigned mtu,
                                       const std::vector<std::string>& routes, std::string& why);
  ~TunLink();
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;

  void impair(const Impairment& to_kernel, const Impairment& from_kernel);

  // The next packet the kernel sent (after impairment), or none.
  std::optional<Bytes> read();
  // Hands a packet to the kernel (after impairment).
  void write(Bytes p);
  // Waits up to `ms` for the kernel to send something.
  void wait(int ms);
  // Releases packets held back for reordering (call when the link goes idle).
  void flush();
  unsigned mtu() const { return mtu_; }
  // The TUN descriptor, for waiting on it beside other descriptors.
  int fd() const { return fd_; }

 private:
  TunLink(int fd, unsigned mtu, std::uint32_t seed) : fd_(fd), mtu_(mtu), to_kernel_(seed), from_kernel_(seed + 1) {}
  void write_now(const Bytes& p);
  int fd_;
  unsigned mtu_;
  ImpairedPath to_kernel_, from_kernel_;
  std::deque<Bytes> ready_;  // read from the kernel, passed the impairment
};

}  // namespace qf::test
