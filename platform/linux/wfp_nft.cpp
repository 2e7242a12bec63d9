// The filtering platform over nftables: one "inet" table with the owner flag
// per session (the kernel drops it when the session's netlink socket closes,
// also when the process is killed), one chain on the output hook, the
// filters as rules in weight order (higher first), each for its layer's
// family. A block filter drops, so a local sender fails at once. The local
// interface condition becomes the output interface's name ("oifname"), taken
// from its index when the filter is added.

#include "platform/wfp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace qf::platform::wfp {
namespace {

// True when this may be the machine's own network namespace: only one made
// with "ip netns add" counts as made for the purpose, unless
// QF_HOST_NETWORK=1.
bool own_network_protected() {
  const char* allow = std::getenv("QF_HOST_NETWORK");
  if (allow != nullptr && std::string_view(allow) == "1") return false;
  struct stat self {};
  // The calling thread may have entered a namespace of its own.
  if (::stat("/proc/thread-self/ns/net", &self) != 0) return true;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == self.st_ino && st.st_dev == self.st_dev) return false;
  }
  return true;
}

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 ? value : -1;
}

// libnftables opens its netlink socket without close-on-exec and does not
// hand it out. A program started while it is open would hold it, and with it
// every owned table, until that program ends, however long our own process
// is dead. So every netfilter netlink socket of the process (they are all
// this file's) is marked here, after each call that may have opened one.
// The process runners close every descriptor but the standard three in the
// child as well, which also covers a start during the moment in between.
void netfilter_sockets_close_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{} || fd <= 2) continue;
    if (fd == ::dirfd(dir)) continue;
    if (socket_option(fd, SO_DOMAIN) != AF_NETLINK || socket_option(fd, SO_PROTOCOL) != NETLINK_NETFILTER) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

std::string v4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

int mask_prefix(std::uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n)) != 0) ++n;
  return n;
}

std::string v6_text(const std::array<std::uint8_t, 16>& a) {
  std::string out;
  for (int i = 0; i < 16; i += 2) out += fmt::format("{}{:x}", i ? ":" : "", a[i] << 8 | a[i + 1]);
  return out;
}

// The rule of a filter; nothing when an interface it names is not there.
std::optional<std::string> rule_text(const Filter& f) {
  std::string rule = f.layer == Layer::AleAuthConnectV4 ? "meta nfproto ipv4" : "meta nfproto ipv6";
  std::map<Field, std::vector<std::string>> by_field;
  for (const auto& c : f.conditions) {
    std::string v;
    if (const auto* ifx = std::get_if<InterfaceIndex>(&c.value)) {
      char name[IF_NAMESIZE] = {};
      if (ifx->index == 0 || ::if_indextoname(ifx->index, name) == nullptr) return std::nullopt;
      // A name that would end the quoted string early is not written into
      // the rule at all.
      if (std::string_view(name).find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
      v = fmt::format("\"{}\"", name);
    }
    if (const auto* u8 = std::get_if<std::uint8_t>(&c.value)) v = std::to_string(*u8);
    if (const auto* u16 = std::get_if<std::uint16_t>(&c.value)) v = std::to_string(*u16);
    if (const auto* m4 = std::get_if<V4AddrMask>(&c.value)) {
      v = fmt::format("{}/{}", v4_text(m4->addr & m4->mask), mask_prefix(m4->mask));
    }
    if (const auto* m6 = std::get_if<V6AddrMask>(&c.value)) v = fmt::format("{}/{}", v6_text(m6->addr), m6->prefix);
    by_field[c.field].push_back(v);
  }
  for (const auto& [field, values] : by_field) {
    std::string set = values.size() == 1 ? values[0] : "{ " + fmt::format("{}", fmt::join(values, ", ")) + " }";
    switch (field) {
      case Field::IpProtocol: rule += " meta l4proto " + set; break;
      case Field::IpRemotePort: rule += " th dport " + set; break;
      case Field::IpRemoteAddress:
        rule += (f.layer == Layer::AleAuthConnectV4 ? " ip daddr " : " ip6 daddr ") + set;
        break;
      case Field::IpLocalInterface: rule += " oifname " + set; break;
    }
  }
  return rule + (f.action == Action::Block ? " drop" : " accept");
}

struct NftSession {
  nft_ctx* ctx = nullptr;
  std::string table;
  std::vector<std::pair<std::uint8_t, std::string>> rules;  // weight, rule
};

class NftEngine final : public Engine {
 public:
  std::uint32_t engine_open(const Session&, Handle& handle) override {
    if (own_network_protected()) return kStatusAccessDenied;
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    netfilter_sockets_close_on_exec();
    if (ctx == nullptr) return kStatusGenFailure;
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    std::lock_guard lock(mutex_);
    Handle h = ++next_;
    NftSession s{ctx, fmt::format("qfc_dns_{}_{}", ::getpid(), h), {}};
    if (!run(s, fmt::format("add table inet {} {{ flags owner; }}\n"
                            "add chain inet {} out {{ type filter hook output priority 0; policy accept; }}\n",
                            s.table, s.table))) {
      nft_ctx_free(ctx);
      return kStatusGenFailure;
    }
    sessions_[h] = std::move(s);
    handle = h;
    return 0;
  }

  std::uint32_t sublayer_add(Handle handle, const SubLayer&) override {
    std::lock_guard lock(mutex_);
    return sessions_.contains(handle) ? 0 : kStatusInvalidHandle;
  }

  std::uint32_t filter_add(Handle handle, const Filter& filter, std::uint64_t& id) override {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return kStatusInvalidHandle;
    auto& s = it->second;
    auto text = rule_text(filter);
    if (!text) return kStatusNotFound;
    auto rules = s.rules;
    rules.emplace_back(filter.weight, std::move(*text));
    std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string cmd = fmt::format("flush chain inet {} out\n", s.table);
    for (const auto& r : rules) cmd += fmt::format("add rule inet {} out {}\n", s.table, r.second);
    if (!run(s, cmd)) return kStatusGenFailure;
    s.rules = std::move(rules);
    id = s.rules.size();
    return 0;
  }

  std::uint32_t engine_close(Handle handle) override {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return kStatusInvalidHandle;
    // Freeing the context closes its socket; the kernel drops the owned table.
    nft_ctx_free(it->second.ctx);
    sessions_.erase(it);
    return 0;
  }

 private:
  static bool run(NftSession& s, const std::string& cmd) {
    const bool ok = nft_run_cmd_from_buffer(s.ctx, cmd.c_str()) == 0;
    netfilter_sockets_close_on_exec();  // in case the library opened its socket again
    return ok;
  }

  std::mutex mutex_;
  Handle next_ = 0;
  std::map<Handle, NftSession> sessions_;
};

}  // namespace

Engine& system_engine() {
  static NftEngine engine;
  return engine;
}

}  // namespace qf::platform::wfp
