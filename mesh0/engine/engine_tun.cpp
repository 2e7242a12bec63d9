/*
 * Presents an opened TUN device to the engine through the TunPort interface. tun_port_open opens
 * the device in offload or plain mode and hands it to a TunDevicePort, which owns it. Each of the
 * port's methods forwards to the matching tun_* function on that device, or reads the device's
 * mtu, name, index and vnet_hdr fields.
 */
#include "mesh0/engine/engine_tun.hpp"

#include "mesh0/device/tun.hpp"

namespace qf::mesh0 {
namespace {

class TunDevicePort : public TunPort {
 public:
  explicit TunDevicePort(TunDevice dev) : dev_(std::move(dev)) {}

  std::expected<std::size_t, std::string> recv(std::span<std::uint8_t> buf) override {
    auto r = tun_recv(dev_, buf);
    if (!r) return std::unexpected(r.error());
    // When tun_recv succeeds without a count, the port reports 0 bytes rather than an error.
    return r->value_or(0);
  }
  std::expected<bool, std::string> send(std::span<const std::uint8_t> packet) override {
    return tun_send(dev_, packet);
  }
  std::expected<bool, std::string> send_frame(std::span<const std::uint8_t> frame) override {
    return tun_send_frame(dev_, frame);
  }
  void flush() override { tun_flush(dev_); }
  std::expected<platform::WaitHandle, std::string> read_wait() const override { return tun_read_wait_event(dev_); }
  std::uint32_t mtu() const override { return dev_.mtu; }
  const std::string& name() const override { return dev_.name; }
  std::uint32_t if_index() const override { return dev_.if_index; }
  bool vnet_hdr() const override { return dev_.vnet_hdr; }

 private:
  TunDevice dev_;
};

}  // namespace

std::expected<std::unique_ptr<TunPort>, std::string> tun_port_open(std::string_view name, std::uint32_t mtu,
                                                                   bool offload) {
  auto dev = tun_open(name, mtu, offload ? TunMode::Offload : TunMode::Plain);
  if (!dev) return std::unexpected(dev.error());
  return std::make_unique<TunDevicePort>(std::move(*dev));
}

}  // namespace qf::mesh0
