#pragma once
// The packet device under an interface: whole IPv4 packets in and out, no
// link layer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qf::tcpip {

using Packet = std::vector<std::uint8_t>;

// A borrowed step that writes one packet into the buffer it is given.
class FillStep {
 public:
  template <typename F>
  FillStep(F& f)  // NOLINT: built implicitly from the caller's lambda
      : ctx_(&f), fn_([](void* c, std::span<std::uint8_t> b) { (*static_cast<F*>(c))(b); }) {}
  void operator()(std::span<std::uint8_t> buf) const { fn_(ctx_, buf); }

 private:
  void* ctx_;
  void (*fn_)(void*, std::span<std::uint8_t>);
};

class Device {
 public:
  virtual ~Device() = default;
  // The next packet that arrived (owned), or none.
  virtual std::optional<Packet> receive() = 0;
  // Sends one packet of `length` bytes: `fill` writes the whole IPv4 packet
  // into a zeroed buffer of that length. A device that cannot take it drops
  // it (TCP sends again).
  virtual void transmit(std::size_t length, FillStep fill) = 0;
  // The largest IPv4 packet the device carries.
  virtual std::uint32_t mtu() const = 0;
};

}  // namespace qf::tcpip
