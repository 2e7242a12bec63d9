#pragma once
// The engine's view of its packet sources that are not the mesh socket: the
// virtual adapter and the mapping stack. Both are interfaces so that a test can
// stand in for them; the adapter's real implementation wraps the TUN device.

#include "platform/wait.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qf::mesh0 {

class TunPort {
 public:
  virtual ~TunPort() = default;
  // One packet into `buf`: its length, 0 when nothing waits, or an error text.
  virtual std::expected<std::size_t, std::string> recv(std::span<std::uint8_t> buf) = 0;
  // Writes one packet: true when written, false when the send ring is full,
  // or an error text (empty packet, larger than the MTU, device gone).
  virtual std::expected<bool, std::string> send(std::span<const std::uint8_t> packet) = 0;
  // Writes one frame that starts with an offload header; results as `send`.
  // Only a device with `vnet_hdr` takes frames.
  virtual std::expected<bool, std::string> send_frame(std::span<const std::uint8_t>) {
    return std::unexpected(name() + ":设备不收带 vnet 头的帧");
  }
  // Hands the packets written so far to the system; `send` may hold them
  // until then. Called at the end of every stage that writes.
  virtual void flush() {}
  // Ready while packets wait to be received.
  virtual std::expected<platform::WaitHandle, std::string> read_wait() const = 0;
  virtual std::uint32_t mtu() const = 0;
  virtual const std::string& name() const = 0;
  // The interface index of the adapter for route and DNS commands; 0 when
  // the device has none.
  virtual std::uint32_t if_index() const { return 0; }
  // Whether the device takes frames with an offload header; a device without
  // them refuses coalesced frames.
  virtual bool vnet_hdr() const { return false; }
};

// The hook through which the mapping stack receives packets for mapped
// addresses and hands packets to the mesh. Called on the engine thread only;
// each operation takes the stack's own locks for the moment of the call.
class LocalStack {
 public:
  virtual ~LocalStack() = default;
  // The stack wants packets to this IPv4 destination (host-order u32).
  virtual bool local_stack_matches(std::uint32_t dst) = 0;
  // Queues a copy of one IPv4 packet for the stack.
  virtual void local_stack_deliver(std::span<const std::uint8_t> packet) = 0;
  // The oldest packet the stack wants sent to the mesh, or nothing.
  virtual std::optional<std::vector<std::uint8_t>> local_stack_poll_outbound() = 0;
};

}  // namespace qf::mesh0
