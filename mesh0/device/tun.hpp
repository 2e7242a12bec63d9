#pragma once
// The virtual adapter device: the adapter library carried inside the program
// is written next to the executable and loaded, an adapter is created (or an
// existing one opened), a session started and the interface MTU set. Per
// packet: non-blocking receive and send. Also the two interface settings
// made through the `netsh` console tool.
//
// Offload mode (asked for with TunMode::Offload, taken when the library and
// the system allow it, `vnet_hdr` then set): every packet received is a frame
// with an offload header in front (TCP super-frames included, up to
// kVnetFrameMax bytes); `tun_send` adds an empty header to a plain packet and
// `tun_send_frame` writes a frame as it is. A plain device refuses frames.

#include "platform/adapter/adapter_api.h"
#include "platform/wait.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::platform {
class DynLib;
}

namespace qf::mesh0 {

inline constexpr std::uint32_t kTunMtuMin = 512;
inline constexpr std::uint32_t kTunMtuMax = 9000;
inline constexpr std::uint32_t kTunRingCapacity = 0x400000;
inline constexpr std::string_view kTunTunnelType = "Quillfern";
inline constexpr std::string_view kTunLibraryFile = "wintun.dll";
inline constexpr std::string_view kTunLibraryTempFile = "wintun.dll.new";
inline constexpr std::string_view kTunLicenceFile = "WINTUN-LICENSE.txt";
inline constexpr std::string_view kTunLogTarget = "qf_mesh0::mesh0::tun";
// {51466D65-7368-3000-A5C1-0D3E7F219B42}
inline constexpr WINTUN_GUID kTunAdapterGuid = {
    0x51466D65, 0x7368, 0x3000, {0xA5, 0xC1, 0x0D, 0x3E, 0x7F, 0x21, 0x9B, 0x42}};

// The loaded adapter library with its fourteen entry points.
struct TunLibrary {
  std::shared_ptr<platform::DynLib> dl;
  WINTUN_CREATE_ADAPTER_FUNC create_adapter = nullptr;
  WINTUN_CLOSE_ADAPTER_FUNC close_adapter = nullptr;
  WINTUN_OPEN_ADAPTER_FUNC open_adapter = nullptr;
  WINTUN_GET_ADAPTER_LUID_FUNC get_adapter_luid = nullptr;
  WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC get_running_driver_version = nullptr;
  WINTUN_DELETE_DRIVER_FUNC delete_driver = nullptr;
  WINTUN_SET_LOGGER_FUNC set_logger = nullptr;
  WINTUN_START_SESSION_FUNC start_session = nullptr;
  WINTUN_END_SESSION_FUNC end_session = nullptr;
  WINTUN_GET_READ_WAIT_EVENT_FUNC get_read_wait_event = nullptr;
  WINTUN_RECEIVE_PACKET_FUNC receive_packet = nullptr;
  WINTUN_RELEASE_RECEIVE_PACKET_FUNC release_receive_packet = nullptr;
  WINTUN_ALLOCATE_SEND_PACKET_FUNC allocate_send_packet = nullptr;
  WINTUN_SEND_PACKET_FUNC send_packet = nullptr;
  // The library's own send flush; a library without one sends at once.
  QF_ADAPTER_FLUSH_SENDS_FUNC flush_sends = nullptr;
  // The library's offload-mode creation; a library without one has plain
  // adapters only.
  QF_ADAPTER_CREATE_OFFLOAD_FUNC create_offload_adapter = nullptr;
};

enum class TunMode : std::uint8_t { Plain, Offload };

// An open adapter; closed when the last holder lets go.
struct TunAdapter {
  std::shared_ptr<TunLibrary> library;
  WINTUN_ADAPTER_HANDLE handle = nullptr;
  ~TunAdapter();
};

// A session on an adapter; ended when the last holder lets go.
struct TunSession {
  std::shared_ptr<TunAdapter> adapter;
  WINTUN_SESSION_HANDLE handle = nullptr;
  ~TunSession();
};

// Released in reverse order of the fields: session, adapter, library.
struct TunDevice {
  std::string name;
  std::shared_ptr<TunLibrary> library;
  std::shared_ptr<TunAdapter> adapter;
  std::shared_ptr<TunSession> session;
  std::uint32_t mtu = 0;
  bool vnet_hdr = false;
  // Why offload mode was asked for and not taken (empty otherwise).
  std::string offload_refused;
  // The index that route, netsh and PowerShell commands take for this
  // interface (from the adapter's LUID); 0 when it could not be had.
  std::uint32_t if_index = 0;
};

// Opens the device named `name` with the interface MTU `mtu`; the library is
// placed in the directory of the running executable.
std::expected<TunDevice, std::string> tun_open(std::string_view name, std::uint32_t mtu, TunMode mode = TunMode::Plain);
// The same with the library placed in `dir`.
std::expected<TunDevice, std::string> tun_open_at(const std::filesystem::path& dir, std::string_view name,
                                                  std::uint32_t mtu, TunMode mode = TunMode::Plain);

// Copies one waiting packet (a frame in offload mode, for which `buf` must
// hold kVnetFrameMax bytes) to the start of `buf`: its length, nothing when
// no packet waits, or an error message.
std::expected<std::optional<std::size_t>, std::string> tun_recv(TunDevice& dev, std::span<std::uint8_t> buf);
// True when queued, false when the send ring had no room. A queued packet
// may wait for `tun_flush` (or for enough others to go together).
std::expected<bool, std::string> tun_send(TunDevice& dev, std::span<const std::uint8_t> packet);
// The same for a frame with its offload header (refused by a plain device
// with `vnet_frame_write_check`'s text).
std::expected<bool, std::string> tun_send_frame(TunDevice& dev, std::span<const std::uint8_t> frame);
// Hands every packet queued by `tun_send` to the system, in order.
void tun_flush(TunDevice& dev);
// The handle that is ready while received packets wait. Error: the system
// error text.
std::expected<platform::WaitHandle, std::string> tun_read_wait_event(const TunDevice& dev);

// Gives the interface a static IPv4 address (`addr` in host order:
// 10.9.0.1 is 0x0A090001).
std::expected<void, std::string> tun_set_address(std::string_view name, std::uint32_t addr, std::uint8_t prefix_len);
// The dotted mask of a prefix length (0 -> 0.0.0.0, 32 and above -> all ones).
std::string tun_prefix_mask(std::uint8_t prefix_len);

// Runs the `netsh` tool with `args` and waits for it.
std::expected<void, std::string> netsh_run(const std::vector<std::string>& args);
// The detail of a failed run: trimmed standard error, else trimmed standard
// output (both decoded as UTF-8, invalid sequences replaced).
std::string netsh_error_detail(std::string_view out, std::string_view err);

// Writes the carried library to `dir` unless an identical copy is there;
// true when it was (re)written (the licence text is then written as well).
std::expected<bool, std::string> tun_library_place(const std::filesystem::path& dir);

// An extra export of the loaded library (test hooks), or nullptr.
void* tun_library_symbol(const TunDevice& dev, const char* name);

}  // namespace qf::mesh0
