#pragma once
// The simulated host's own state, kept where Linux keeps nothing: the folder
// named by QF_WINSIM_DIR (unset: /run/qf-winsim/net-<namespace inode>) holds
//   host.json      mode ("mirror", the default, or "model"), "admin",
//                  "interfaces" (index, alias, metric_v4, metric_v6, dns_v4,
//                  dns_v6, dns_override_v4, dns_override_v6, dns_static_v4,
//                  dns_static_v6, device: see adapter_settings.hpp), model
//                  "routes" (prefix, next_hop, if_index, metric), model
//                  "dns_answers" (the resolvers that answer
//                  Resolve-DnsName), "tasks", "faults";
//   journal.jsonl  one line per call: tool, argv, form, exit.
// Both are read and written under an exclusive lock on "host.lock".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace winsim {

class Host {
 public:
  // Opens the folder and takes the lock. Without a usable folder the host has
  // its defaults and writes nothing.
  static Host open();
  ~Host();
  Host(Host&&) noexcept;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  Host& operator=(Host&&) = delete;

  // Loads host.json; false with `error` filled when it is not valid JSON.
  bool load(std::string& error);
  void save();
  void journal(const nlohmann::json& entry);
  void lock();
  void unlock();

  bool model() const;
  nlohmann::json& state() { return state_; }
  void touch() { dirty_ = true; }

 private:
  Host() = default;
  std::filesystem::path dir_;
  int lock_fd_ = -1;
  nlohmann::json state_ = nlohmann::json::object();
  bool dirty_ = false;
};

// The inode of this process's network namespace, when it can be read.
std::optional<std::uint64_t> own_netns_inode();

// True when this process may be in the machine's own network namespace (that
// of PID 1; when PID 1 cannot be looked at, any namespace not made with
// "ip netns add") and QF_HOST_NETWORK is not "1".
bool host_network_protected();

}  // namespace winsim
