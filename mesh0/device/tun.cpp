/*
 * Writes the carried WinTun library next to the program, loads it from the carried bytes and
 * resolves its entry points, then opens an adapter and a session on it and sets the interface MTU
 * through netsh. tun_open_at is the path that builds a TunDevice: it tries offload mode when
 * asked, falls back to a plain create-or-open, and sets vnet_hdr only when offload succeeded.
 * Lifetimes chain through shared pointers: a session holds its adapter and an adapter holds its
 * library, so the destructors that end the session and close the adapter always have their
 * library. Packet reads and writes, tun_flush and the read wait event all work on the session
 * handle.
 */
#include "mesh0/device/tun.hpp"

#include "mesh0/log.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/device/tun_offload.hpp"
#include "platform/adapter/adapter_blob.hpp"
#include "platform/dynlib.hpp"
#include "platform/exe_path.hpp"
#include "platform/netif.hpp"
#include "platform/placed_file.hpp"
#include "platform/process.hpp"
#include "platform/sys_error.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

using platform::sys_error_text;

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// Driver messages go to the program's log.
void driver_log(WINTUN_LOGGER_LEVEL level, std::uint64_t, const char* message) {
  // A null message is logged as empty text.
  std::string_view msg = message ? message : "";
  switch (level) {
    case WINTUN_LOG_INFO: qf::log::info(kTunLogTarget, fmt::format("WinTun: {}", msg)); break;
    case WINTUN_LOG_WARN: qf::log::warn(kTunLogTarget, fmt::format("WinTun: {}", msg)); break;
    case WINTUN_LOG_ERR: qf::log::error(kTunLogTarget, fmt::format("WinTun: {}", msg)); break;
    default:
      qf::log::debug(kTunLogTarget,
                     fmt::format("WinTun: {} (with invalid log level {})", msg, static_cast<int>(level)));
  }
}

// Only the first missing name is recorded, so the error names the first gap; later misses still
// leave their slot null.
template <typename F>
bool resolve(const platform::DynLib& dl, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dl.symbol(name));
  if (slot == nullptr && missing.empty()) missing = fmt::format("找不到入口 {}", name);
  return slot != nullptr;
}

// Every entry is looked up even after one fails, because &= does not short-circuit.
bool resolve_all(TunLibrary& l, std::string& missing) {
  const auto& d = *l.dl;
  bool ok = true;
  ok &= resolve(d, "WintunCreateAdapter", l.create_adapter, missing);
  ok &= resolve(d, "WintunCloseAdapter", l.close_adapter, missing);
  ok &= resolve(d, "WintunOpenAdapter", l.open_adapter, missing);
  ok &= resolve(d, "WintunGetAdapterLUID", l.get_adapter_luid, missing);
  ok &= resolve(d, "WintunGetRunningDriverVersion", l.get_running_driver_version, missing);
  ok &= resolve(d, "WintunDeleteDriver", l.delete_driver, missing);
  ok &= resolve(d, "WintunSetLogger", l.set_logger, missing);
  ok &= resolve(d, "WintunStartSession", l.start_session, missing);
  ok &= resolve(d, "WintunEndSession", l.end_session, missing);
  ok &= resolve(d, "WintunGetReadWaitEvent", l.get_read_wait_event, missing);
  ok &= resolve(d, "WintunReceivePacket", l.receive_packet, missing);
  ok &= resolve(d, "WintunReleaseReceivePacket", l.release_receive_packet, missing);
  ok &= resolve(d, "WintunAllocateSendPacket", l.allocate_send_packet, missing);
  ok &= resolve(d, "WintunSendPacket", l.send_packet, missing);
  // These two entries are optional: their absence is not a failure, and offload_adapter_create and
  // tun_flush check them for null before calling.
  l.flush_sends = reinterpret_cast<QF_ADAPTER_FLUSH_SENDS_FUNC>(d.symbol("QfAdapterFlushSends"));
  l.create_offload_adapter =
      reinterpret_cast<QF_ADAPTER_CREATE_OFFLOAD_FUNC>(d.symbol("QfAdapterCreateOffloadAdapter"));
  return ok;
}

// Loads the library. The bytes loaded are the carried ones, which the file
// at `path` was just checked (or written) to hold: what runs is exactly what
// was verified, whatever happens to the file afterwards.
std::expected<std::shared_ptr<TunLibrary>, std::string> library_load(const std::filesystem::path& path) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("加载 {} 失败:{}", path_text(path), why));
  };
  // path is used only in error messages; the bytes loaded never come from it.
  auto dl = platform::DynLib::load_copy(platform::adapter_library_bytes());
  if (!dl) return fail(dl.error());
  auto lib = std::make_shared<TunLibrary>();
  lib->dl = std::move(*dl);
  std::string missing;
  if (!resolve_all(*lib, missing)) return fail(missing);
  // Registered before the first adapter is created or opened.
  lib->set_logger(&driver_log);
  return lib;
}

// An adapter in offload mode, or the reason it could not be had.
std::expected<std::shared_ptr<TunAdapter>, std::string> offload_adapter_create(const std::shared_ptr<TunLibrary>& lib,
                                                                               std::string_view name) {
  // This gives a reason rather than failing the open; tun_open_at logs the reason and opens a
  // plain adapter instead.
  if (lib->create_offload_adapter == nullptr) return std::unexpected(std::string("适配器库没有卸载模式"));
  std::string n(name);
  auto adapter = std::make_shared<TunAdapter>();
  adapter->library = lib;
  // The temporary strings live until the call returns, so their c_str pointers stay valid for the
  // whole call.
  adapter->handle = lib->create_offload_adapter(n.c_str(), std::string(kTunTunnelType).c_str(), &kTunAdapterGuid);
  // Read right after the failed call, before anything else can change the last error.
  if (adapter->handle == nullptr) return std::unexpected(sys_error_text(platform::last_sys_error()));
  return adapter;
}

// Creation is tried first. When it fails, an adapter of that name is opened; if that fails too,
// the error reported is the creation one.
std::expected<std::shared_ptr<TunAdapter>, std::string> adapter_open(const std::shared_ptr<TunLibrary>& lib,
                                                                     std::string_view name) {
  std::string n(name);
  auto adapter = std::make_shared<TunAdapter>();
  adapter->library = lib;
  adapter->handle = lib->create_adapter(n.c_str(), std::string(kTunTunnelType).c_str(), &kTunAdapterGuid);
  // On failure the adapter keeps a null handle, so its destructor closes nothing.
  if (adapter->handle != nullptr) return adapter;
  // Saved before open_adapter runs, since that call may replace the last error.
  int create_error = platform::last_sys_error();
  adapter->handle = lib->open_adapter(n.c_str());
  if (adapter->handle != nullptr) return adapter;
  return std::unexpected(
      fmt::format("创建 wintun 适配器 {} 失败:{} —— 需要管理员权限", name, sys_error_text(create_error)));
}

std::expected<std::shared_ptr<TunSession>, std::string> session_start(const std::shared_ptr<TunAdapter>& adapter) {
  auto session = std::make_shared<TunSession>();
  session->adapter = adapter;
  session->handle = adapter->library->start_session(adapter->handle, kTunRingCapacity);
  // A session with a null handle is dropped here, and its destructor then ends nothing.
  if (session->handle == nullptr) {
    return std::unexpected(fmt::format("启动 wintun 会话失败:{}", sys_error_text(platform::last_sys_error())));
  }
  return session;
}

std::uint64_t adapter_luid(const TunAdapter& adapter) {
  std::uint64_t luid = 0;
  adapter.library->get_adapter_luid(adapter.handle, &luid);
  return luid;
}

// The system's alias for the adapter, or the requested name when the LUID gives none; the netsh
// commands address the interface by this alias.
std::string interface_alias(const TunAdapter& adapter, std::string_view requested) {
  return platform::interface_alias_from_luid(adapter_luid(adapter)).value_or(std::string(requested));
}

}  // namespace

// Closes only an adapter that was actually created or opened.
TunAdapter::~TunAdapter() {
  if (handle != nullptr) library->close_adapter(handle);
}

TunSession::~TunSession() {
  if (handle != nullptr) adapter->library->end_session(handle);
}

// Returns false when the file already holds exactly the carried bytes, so nothing is written, and
// true after placing them. Placing goes through a temporary file in the same directory. A failure
// at the write step gets the hint about privileges or a writable directory; a failure at any other
// step gets a plain message.
std::expected<bool, std::string> tun_library_place(const std::filesystem::path& dir) {
  auto carried = platform::adapter_library_bytes();
  auto path = dir / kTunLibraryFile;
  auto existing = platform::file_read_all(path);
  if (existing && std::ranges::equal(*existing, carried)) return false;

  auto placed = platform::file_place(dir / kTunLibraryTempFile, path, carried);
  if (!placed) {
    if (placed.error().step == platform::PlaceError::Step::Write) {
      return std::unexpected(fmt::format("释放 wintun.dll 到 {} 失败:{} —— 请以管理员身份运行,或把程序放到可写目录",
                                         path_text(dir), sys_error_text(placed.error().code)));
    }
    return std::unexpected(fmt::format("就位 {} 失败:{}", path_text(path), sys_error_text(placed.error().code)));
  }
  (void)platform::file_write_all(dir / kTunLicenceFile, platform::adapter_licence_bytes());
  qf::log::info(kTunLogTarget, fmt::format("已释放随包自带的 wintun.dll 到 {}", path_text(path)));
  return true;
}

std::expected<TunDevice, std::string> tun_open(std::string_view name, std::uint32_t mtu, TunMode mode) {
  // Checked here as well, so a bad MTU is rejected before the program directory is looked up.
  if (mtu < kTunMtuMin || mtu > kTunMtuMax) {
    return std::unexpected(
        fmt::format("MTU {} 非法:需 {}..={}(与 node.toml 的 underlay.mtu 校验一致)", mtu, kTunMtuMin, kTunMtuMax));
  }
  auto dir = platform::exe_dir();
  if (dir.empty()) return std::unexpected(std::string("定位不到程序自身目录,无法释放 wintun.dll"));
  return tun_open_at(dir, name, mtu, mode);
}

std::expected<TunDevice, std::string> tun_open_at(const std::filesystem::path& dir, std::string_view name,
                                                  std::uint32_t mtu, TunMode mode) {
  if (mtu < kTunMtuMin || mtu > kTunMtuMax) {
    return std::unexpected(
        fmt::format("MTU {} 非法:需 {}..={}(与 node.toml 的 underlay.mtu 校验一致)", mtu, kTunMtuMin, kTunMtuMax));
  }
  // Placing the library before loading it is what makes the file at that path hold the carried
  // bytes that library_load then runs.
  if (auto placed = tun_library_place(dir); !placed) return std::unexpected(placed.error());
  auto library = library_load(dir / kTunLibraryFile);
  if (!library) return std::unexpected(library.error());
  std::string offload_refused;
  // Starts as an error with an empty reason, so plain mode and a refused offload both reach
  // adapter_open below.
  std::expected<std::shared_ptr<TunAdapter>, std::string> adapter = std::unexpected(std::string());
  if (mode == TunMode::Offload) {
    adapter = offload_adapter_create(*library, name);
    if (!adapter) {
      offload_refused = adapter.error();
      qf::log::info(kTunLogTarget, fmt::format("TUN 卸载模式(vnet 头 + TSO)不可用,按普通模式打开:{}", offload_refused),
                    {{"interface", std::string(name)}});
    }
  }
  if (!adapter) adapter = adapter_open(*library, name);
  if (!adapter) return std::unexpected(adapter.error());
  // A refused offload leaves its reason in offload_refused, which turns vnet_hdr off even though
  // offload was asked for.
  const bool vnet_hdr = mode == TunMode::Offload && offload_refused.empty();
  auto session = session_start(*adapter);
  if (!session) return std::unexpected(session.error());

  TunDevice dev;
  dev.name = interface_alias(**adapter, name);
  // if_index is 0 when the LUID maps to no index.
  dev.if_index = platform::interface_index_from_luid(adapter_luid(**adapter)).value_or(0);
  dev.library = std::move(*library);
  dev.adapter = std::move(*adapter);
  dev.session = std::move(*session);
  dev.mtu = mtu;
  dev.vnet_hdr = vnet_hdr;
  dev.offload_refused = std::move(offload_refused);
  // store=active keeps the MTU out of the persistent configuration.
  auto set = netsh_run({"interface", "ipv4", "set", "subinterface", fmt::format("\"{}\"", dev.name),
                        fmt::format("mtu={}", mtu), "store=active"});
  // Returning the error drops dev, and with it the session and adapter, whose destructors end the
  // session and close the adapter.
  if (!set) return std::unexpected(fmt::format("设置 {} MTU {} 失败:{}", dev.name, mtu, set.error()));
  return dev;
}

std::expected<std::optional<std::size_t>, std::string> tun_recv(TunDevice& dev, std::span<std::uint8_t> buf) {
  // Both buffer checks run before the ring is touched. In offload mode the buffer must hold the
  // largest frame; in either mode it must hold at least the MTU.
  if (dev.vnet_hdr && buf.size() < kVnetFrameMax) {
    return std::unexpected(fmt::format("读缓冲区只有 {} 字节,小于卸载模式的最大帧 {} 字节", buf.size(), kVnetFrameMax));
  }
  if (buf.size() < dev.mtu) {
    return std::unexpected(fmt::format(
        "读缓冲区只有 {} 字节,小于接口 MTU {} 字节:内核会截断报文(现象是校验和错/连接重置),请按 MTU 分配缓冲",
        buf.size(), dev.mtu));
  }
  const auto& lib = *dev.library;
  std::uint32_t size = 0;
  std::uint8_t* packet = lib.receive_packet(dev.session->handle, &size);
  if (packet == nullptr) {
    int err = platform::last_sys_error();
    // No more items means the ring is empty, which returns nothing rather than an error.
    if (err == platform::sys_error_no_more_items()) return std::optional<std::size_t>{};
    return std::unexpected(fmt::format("从 wintun {} 读取失败:{}", dev.name, sys_error_text(err)));
  }
  std::optional<std::size_t> got;
  // A packet of size 0, or one larger than buf, is dropped and reported as nothing. The release
  // below runs on both paths, so the ring slot is always given back.
  if (size >= 1 && size <= buf.size()) {
    std::memcpy(buf.data(), packet, size);
    got = size;
  }
  lib.release_receive_packet(dev.session->handle, packet);
  return got;
}

std::expected<bool, std::string> tun_send(TunDevice& dev, std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::unexpected(fmt::format("拒绝向 TUN 接口 {} 写入空报文", dev.name));
  if (packet.size() > dev.mtu) {
    return std::unexpected(fmt::format("报文 {} 字节超过接口 {} 的 MTU {} 字节:内核会拒收,应由上层先分片或降低 MTU",
                                       packet.size(), dev.name, dev.mtu));
  }
  // In offload mode a plain packet goes behind an empty header.
  const std::size_t hdr = dev.vnet_hdr ? kVnetHdrLen : 0;
  const auto& lib = *dev.library;
  // Example: in offload mode a 1400-byte packet takes kVnetHdrLen plus 1400 bytes, and the header
  // part is zeroed. In plain mode hdr is 0 and the memset does nothing.
  std::uint8_t* slot = lib.allocate_send_packet(dev.session->handle, static_cast<std::uint32_t>(hdr + packet.size()));
  // A full ring is reported as false rather than as an error.
  if (slot == nullptr) return false;
  std::memset(slot, 0, hdr);
  std::memcpy(slot + hdr, packet.data(), packet.size());
  lib.send_packet(dev.session->handle, slot);
  return true;
}

std::expected<bool, std::string> tun_send_frame(TunDevice& dev, std::span<const std::uint8_t> frame) {
  if (auto ok = vnet_frame_write_check(frame.size(), dev.vnet_hdr, dev.name); !ok) return std::unexpected(ok.error());
  // A frame no longer than its header carries no packet. Unlike tun_send, the frame is copied as
  // given, header included.
  if (frame.size() <= kVnetHdrLen) return std::unexpected(fmt::format("拒绝向 TUN 接口 {} 写入空帧", dev.name));
  const auto& lib = *dev.library;
  std::uint8_t* slot = lib.allocate_send_packet(dev.session->handle, static_cast<std::uint32_t>(frame.size()));
  if (slot == nullptr) return false;
  std::memcpy(slot, frame.data(), frame.size());
  lib.send_packet(dev.session->handle, slot);
  return true;
}

void tun_flush(TunDevice& dev) {
  // Does nothing when the library lacks the flush entry or no session exists.
  if (dev.library && dev.library->flush_sends && dev.session) dev.library->flush_sends(dev.session->handle);
}

std::expected<platform::WaitHandle, std::string> tun_read_wait_event(const TunDevice& dev) {
  WINTUN_HANDLE h = dev.library->get_read_wait_event(dev.session->handle);
  // A null event from the library is reported as the last system error.
  if (h == nullptr) return std::unexpected(sys_error_text(platform::last_sys_error()));
  return platform::WaitHandle::from_native(reinterpret_cast<std::intptr_t>(h));
}

// Looks the name up in the same loaded copy of the library the device uses.
void* tun_library_symbol(const TunDevice& dev, const char* name) { return dev.library->dl->symbol(name); }

// Example: 24 gives ~0 << 8, which is 255.255.255.0. Lengths above 32 are clamped to 32, giving
// 255.255.255.255. Length 0 is special-cased because shifting a 32-bit value by 32 is undefined.
std::string tun_prefix_mask(std::uint8_t prefix_len) {
  int bits = std::min<int>(prefix_len, 32);
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
}

std::expected<void, std::string> tun_set_address(std::string_view name, std::uint32_t addr, std::uint8_t prefix_len) {
  // addr holds the first octet in its top byte, so 0x0A000001 prints as 10.0.0.1.
  auto dotted = fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
  auto r = netsh_run({"interface", "ipv4", "set", "address", fmt::format("name=\"{}\"", name), "source=static",
                      fmt::format("addr={}", dotted), fmt::format("mask={}", tun_prefix_mask(prefix_len)),
                      "gateway=none", "store=active"});
  if (!r) return std::unexpected(fmt::format("给 {} 配地址 {}/{} 失败:{}", name, dotted, prefix_len, r.error()));
  return {};
}

// Failing to run netsh and a non-zero exit code are both errors. Only the second carries the
// joined command line and the output detail.
std::expected<void, std::string> netsh_run(const std::vector<std::string>& args) {
  auto out = platform::process_run("netsh", args);
  if (!out) return std::unexpected(fmt::format("执行 netsh 失败:{}", out.error()));
  if (out->exit_code == 0) return {};
  return std::unexpected(fmt::format("netsh {} 失败:{}", fmt::join(args, " "), netsh_error_detail(out->out, out->err)));
}

// Trimmed stderr wins when any text is left after trimming. Otherwise the trimmed stdout is
// returned, which may be empty. Both streams are decoded with utf8_lossy first.
std::string netsh_error_detail(std::string_view out, std::string_view err) {
  auto err_text = utf8_lossy(err);
  auto detail = trim(err_text);
  if (!detail.empty()) return std::string(detail);
  auto out_text = utf8_lossy(out);
  return std::string(trim(out_text));
}

}  // namespace qf::mesh0
