// The virtual adapter library over a Linux TUN device (layer 3, no packet
// information header, non-blocking). One adapter is one attachment to the
// interface; the interface created by an adapter vanishes when it closes.
// An adapter created in offload mode carries a virtio-net header in front of
// every packet and lets the kernel hand over (and take) TCP super-frames.

#include "platform/adapter/adapter_api.h"
#include "platform/adapter/adapter_ring.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define QF_EXPORT extern "C" __attribute__((visibility("default")))

struct QfAdapter {
  int fd = -1;
  std::string name;
  WINTUN_GUID guid{};
  bool offload = false;
};

// Packets move through the batched rings when the system offers them, else
// with one read or write per packet (`ring` empty). Without the rings the
// read-wait handle is a copy of the device descriptor, swapped for a
// descriptor that never polls ready once a read says the device is gone
// (the device itself would poll ready with an error forever).
struct QfSession {
  QfAdapter* adapter = nullptr;
  std::unique_ptr<qf::adapter::TunRing> ring;
  int wait_fd = -1;         // the read-wait handle without the rings
  int gone = 0;             // the read error that said the device is gone
  std::vector<uint8_t> rx;  // the packet handed out by the last receive
  bool rx_out = false;      // `rx` is handed out and not yet released
  std::vector<uint8_t> tx;  // size prefix + the packet being filled by the caller
  bool tx_out = false;
  std::vector<uint8_t> injected;
  bool has_injected = false;
  std::atomic<int> send_full{0};
};

namespace {

std::atomic<WINTUN_LOGGER_CALLBACK> g_logger{nullptr};
std::atomic<bool> g_ring_warned{false};

// Offload mode: the header length, and the kernel's offloads asked for (TCP
// segmentation needs checksum offload).
constexpr int kVnetHdrLen = QF_ADAPTER_VNET_HDR_LEN;
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
static_assert(QF_ADAPTER_MAX_FRAME_SIZE <= qf::adapter::TunRing::kSlotSize);
// Set (to 1) in the environment, offload mode is refused as a system without
// it would: tests take the fallback path with it.
constexpr const char* kRefuseOffloadEnv = "QF_ADAPTER_REFUSE_OFFLOAD";

// Reads kept posted and writes sent together per session.
constexpr uint32_t kRingReads = 64;
constexpr uint32_t kRingWrites = 64;

uint64_t now_filetime() {
  using namespace std::chrono;
  // 100 ns ticks from 1601-01-01 to 1970-01-01.
  constexpr uint64_t kEpochDelta = 116444736000000000ull;
  auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return kEpochDelta + static_cast<uint64_t>(since) / 100;
}

void log_msg(WINTUN_LOGGER_LEVEL level, const std::string& msg) {
  int saved = errno;
  if (auto cb = g_logger.load()) cb(level, now_filetime(), msg.c_str());
  errno = saved;
}

bool name_ok(const char* name) { return name != nullptr && name[0] != '\0' && std::strlen(name) < IFNAMSIZ; }

// Switches an attached descriptor's frames to offload headers.
bool offload_setup(int fd) {
  int hdr = kVnetHdrLen;
  return ::ioctl(fd, TUNSETVNETHDRSZ, &hdr) == 0 && ::ioctl(fd, TUNSETOFFLOAD, kOffloads) == 0;
}

// Attaches a descriptor to the TUN interface `name` (creating it when it
// does not exist), in offload mode when asked. The descriptor is at least 3,
// so its handle value is never 0.
int tun_attach(const char* name, bool offload = false) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fd < 3) {
    int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (hi < 0) {
      errno = err;
      return -1;
    }
    fd = hi;
  }
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0 || (offload && !offload_setup(fd))) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool link_up(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok && !(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  int err = errno;
  ::close(s);
  errno = err;
  return ok;
}

void send_failed(int err) { log_msg(WINTUN_LOG_WARN, std::string("Send failed: ") + std::strerror(err)); }

// The batched rings, or none (logged once per process) when the system
// refuses them.
std::unique_ptr<qf::adapter::TunRing> ring_start(int fd) {
  std::string why;
  auto ring = qf::adapter::TunRing::start(fd, kRingReads, kRingWrites, why);
  if (ring) {
    ring->on_send_error(&send_failed);
  } else if (!g_ring_warned.exchange(true)) {
    log_msg(WINTUN_LOG_WARN,
            "Batched packet rings unavailable (" + why + "); packets are read and written one system call each");
  }
  return ring;
}

QfAdapter* make_adapter(const char* name, int fd) {
  auto* a = new QfAdapter;
  a->fd = fd;
  a->name = name;
  return a;
}

// From now on the read-wait handle never polls ready.
void quiet_read_wait(QfSession* s) {
  int quiet = ::eventfd(0, EFD_CLOEXEC);  // never written
  if (quiet < 0) return;
  ::dup3(quiet, s->wait_fd, O_CLOEXEC);
  ::close(quiet);
}

// One packet read from the device into `data`, or -1 with errno.
ssize_t device_read(QfSession* s, uint8_t* data) {
  if (s->gone) {
    errno = s->gone;
    return -1;
  }
  ssize_t n;
  do {
    n = ::read(s->adapter->fd, data, QF_ADAPTER_MAX_FRAME_SIZE);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && qf::adapter::device_gone(errno)) {
    s->gone = errno;
    quiet_read_wait(s);
    errno = s->gone;
  }
  return n;
}

}  // namespace

namespace {

WINTUN_ADAPTER_HANDLE adapter_create(const char* name, const char* tunnel_type, const WINTUN_GUID* requested_guid,
                                     bool offload) {
  if (!name_ok(name) || tunnel_type == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (::if_nametoindex(name) != 0) {
    errno = EEXIST;
    return nullptr;
  }
  int fd = tun_attach(name, offload);
  if (fd < 0) return nullptr;
  auto* a = make_adapter(name, fd);
  a->offload = offload;
  if (requested_guid) a->guid = *requested_guid;
  log_msg(WINTUN_LOG_INFO,
          "Created adapter " + a->name + " (type " + tunnel_type + (offload ? ", offload mode)" : ")"));
  return a;
}

bool offload_refused_by_setting() {
  const char* v = std::getenv(kRefuseOffloadEnv);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

QF_EXPORT WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const char* name, const char* tunnel_type,
                                                    const WINTUN_GUID* requested_guid) {
  return adapter_create(name, tunnel_type, requested_guid, false);
}

QF_EXPORT WINTUN_ADAPTER_HANDLE QfAdapterCreateOffloadAdapter(const char* name, const char* tunnel_type,
                                                              const WINTUN_GUID* requested_guid) {
  if (offload_refused_by_setting()) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return adapter_create(name, tunnel_type, requested_guid, true);
}

QF_EXPORT WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const char* name) {
  if (!name_ok(name)) {
    errno = EINVAL;
    return nullptr;
  }
  if (::if_nametoindex(name) == 0) {
    errno = ENODEV;
    return nullptr;
  }
  int fd = tun_attach(name);
  if (fd < 0) return nullptr;
  log_msg(WINTUN_LOG_INFO, std::string("Opened adapter ") + name);
  return make_adapter(name, fd);
}

QF_EXPORT void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter) {
  if (adapter == nullptr) return;
  ::close(adapter->fd);
  delete adapter;
}

QF_EXPORT void WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE adapter, uint64_t* luid) {
  if (luid) *luid = adapter ? ::if_nametoindex(adapter->name.c_str()) : 0;
}

QF_EXPORT uint32_t WintunGetRunningDriverVersion(void) { return 0x00010000u; }

QF_EXPORT WINTUN_BOOL WintunDeleteDriver(void) { return 1; }

QF_EXPORT void WintunSetLogger(WINTUN_LOGGER_CALLBACK new_logger) { g_logger.store(new_logger); }

QF_EXPORT WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, uint32_t capacity) {
  if (adapter == nullptr || capacity < WINTUN_MIN_RING_CAPACITY || capacity > WINTUN_MAX_RING_CAPACITY ||
      (capacity & (capacity - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (!link_up(adapter->name)) {
    log_msg(WINTUN_LOG_ERR, "Failed to bring " + adapter->name + " up");
    return nullptr;
  }
  auto* s = new QfSession;
  s->adapter = adapter;
  s->rx.resize(QF_ADAPTER_MAX_FRAME_SIZE);
  s->tx.resize(sizeof(uint32_t) + QF_ADAPTER_MAX_FRAME_SIZE);
  s->ring = ring_start(adapter->fd);
  if (!s->ring && (s->wait_fd = ::fcntl(adapter->fd, F_DUPFD_CLOEXEC, 3)) < 0) {
    int err = errno;
    delete s;
    errno = err;
    return nullptr;
  }
  return s;
}

QF_EXPORT void WintunEndSession(WINTUN_SESSION_HANDLE session) {
  if (session == nullptr) return;
  if (session->wait_fd >= 0) ::close(session->wait_fd);
  delete session;
}

QF_EXPORT WINTUN_HANDLE WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session) {
  if (session == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = session->ring ? session->ring->read_wait_fd() : session->wait_fd;
  return reinterpret_cast<WINTUN_HANDLE>(static_cast<intptr_t>(fd));
}

// Packets handed out: the session buffer when free, else a heap copy with
// its size in front.
QF_EXPORT uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE session, uint32_t* packet_size) {
  if (session == nullptr || packet_size == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (session->ring && !session->has_injected) return session->ring->receive(packet_size);
  uint8_t* dst = session->rx_out ? static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + QF_ADAPTER_MAX_FRAME_SIZE))
                                 : session->rx.data();
  if (dst == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  uint8_t* data = session->rx_out ? dst + sizeof(uint32_t) : dst;
  ssize_t n;
  if (session->has_injected) {
    n = static_cast<ssize_t>(session->injected.size());
    // An empty packet has no bytes (and maybe no buffer) to copy.
    std::copy(session->injected.begin(), session->injected.end(), data);
    session->has_injected = false;
  } else {
    n = device_read(session, data);
  }
  if (n < 0) {
    int err = errno;  // EAGAIN: no more items
    if (dst != session->rx.data()) std::free(dst);
    errno = err;
    return nullptr;
  }
  *packet_size = static_cast<uint32_t>(n);
  if (dst == session->rx.data()) session->rx_out = true;
  return data;
}

QF_EXPORT void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet) {
  if (session == nullptr || packet == nullptr) return;
  if (session->ring && session->ring->release(packet)) return;
  if (packet == session->rx.data()) {
    session->rx_out = false;
  } else {
    std::free(const_cast<uint8_t*>(packet) - sizeof(uint32_t));
  }
}

QF_EXPORT uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, uint32_t packet_size) {
  if (session == nullptr ||
      packet_size > (session->adapter->offload ? QF_ADAPTER_MAX_FRAME_SIZE : WINTUN_MAX_IP_PACKET_SIZE)) {
    errno = EINVAL;
    return nullptr;
  }
  if (session->send_full.load()) {
    errno = ENOBUFS;  // the ring has no room
    return nullptr;
  }
  if (session->ring) return session->ring->allocate(packet_size);
  // The session buffer when free (no allocation per packet), else a heap copy.
  auto* p = session->tx_out ? static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + packet_size)) : session->tx.data();
  if (p == session->tx.data()) session->tx_out = true;
  if (p == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(p, &packet_size, sizeof packet_size);
  return p + sizeof(uint32_t);
}

QF_EXPORT void WintunSendPacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet) {
  if (session == nullptr || packet == nullptr) return;
  if (session->ring && session->ring->send(packet)) return;
  auto* base = const_cast<uint8_t*>(packet) - sizeof(uint32_t);
  uint32_t size;
  std::memcpy(&size, base, sizeof size);
  ssize_t n;
  do {
    n = ::write(session->adapter->fd, packet, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) log_msg(WINTUN_LOG_WARN, std::string("Send failed: ") + std::strerror(errno));
  if (base == session->tx.data()) {
    session->tx_out = false;
  } else {
    std::free(base);
  }
}

QF_EXPORT void QfAdapterFlushSends(WINTUN_SESSION_HANDLE session) {
  if (session && session->ring) session->ring->flush();
}

QF_EXPORT int QfAdapterTestBatched(WINTUN_SESSION_HANDLE session) { return session && session->ring ? 1 : 0; }

QF_EXPORT void QfAdapterTestSetSendFull(WINTUN_SESSION_HANDLE session, int full) {
  if (session) session->send_full.store(full);
}

QF_EXPORT void QfAdapterTestQueueReceive(WINTUN_SESSION_HANDLE session, const uint8_t* data, uint32_t size) {
  if (session == nullptr) return;
  session->injected.assign(data, data + size);
  session->has_injected = true;
}
