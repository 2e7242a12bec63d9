#pragma once
// The mapping reconciler: one thread per tunnel run that keeps the stack's
// live rules in step with the controller's list of temporary mappings. It
// applies the connect reply's list at once, then fetches the list every 15 s
// while rules are live (60 s while none are) and at once when kicked; refused
// entries are published process-wide for the status.

#include "client/core/records.hpp"
#include "client/maps/map_rejects.hpp"
#include "client/maps/stack_shared.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qf::client {

// Wakes the reconciler early; several kicks before a wait count as one.
struct MapsKick {
  std::mutex mu;
  bool kicked = false;
  std::condition_variable cv;
};

// The target check of a LAN address (host order): nothing, or why not.
using MapCheck = std::function<std::expected<void, std::string>(std::uint32_t)>;
// One fetch of the controller's list.
using MapsFetch = std::function<std::expected<std::vector<MapEntry>, std::string>()>;

struct MapsTiming {
  std::chrono::milliseconds with_rules = std::chrono::seconds(15);
  std::chrono::milliseconds without_rules = std::chrono::seconds(60);
  // The stop flag is polled at least this often during a wait.
  std::chrono::milliseconds stop_poll = std::chrono::milliseconds(500);
};

// What the reconciler thread owns.
struct MapsSync {
  std::vector<MapEntry> initial;
  std::shared_ptr<StackHook> stack;
  mesh0::StopFlag stop;
  std::shared_ptr<MapsKick> kick;
  MapCheck check;  // empty: no target check
  MapsFetch fetch;
  MapsTiming timing;
};

// The controller's list for the saved login: state.json, then the list call.
std::expected<std::vector<MapEntry>, std::string> maps_fetch_controller();

// Starts the thread "qfc-maps-sync". A thread that cannot be created throws
// std::runtime_error("起映射对账线程失败: <error>") for the tunnel thread's guard.
// `fetch` and `timing` default to the controller and 15 s / 60 s / 500 ms.
std::thread maps_sync_start(std::shared_ptr<StackHook> stack, std::vector<MapEntry> initial, MapCheck check,
                            mesh0::StopFlag stop, std::shared_ptr<MapsKick> kick, MapsFetch fetch = {},
                            MapsTiming timing = {});
void maps_sync_run(MapsSync sync);

// Returns when kicked (the kick is used up), stopped, or after `duration`.
void maps_wait(MapsKick& kick, std::chrono::milliseconds duration, const std::atomic<bool>& stop,
               std::chrono::milliseconds stop_poll = std::chrono::milliseconds(500));
void maps_kick(MapsKick& kick);

// Validates `entries` into rules and rejects; unless `initial`, a list whose
// valid entries equal the live rules changes nothing.
void maps_apply(StackHook& stack, const std::vector<MapEntry>& entries, const MapCheck& check, bool initial);

}  // namespace qf::client
