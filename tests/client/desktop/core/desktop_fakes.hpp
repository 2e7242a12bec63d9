#pragma once
// Fakes for the desktop core's tests: a page-event recorder, a services
// table whose calls are counted and replaceable, and a tunnel run that waits
// for its stop flag and then takes a set time to tear down.

#include "client/desktop/core/app_handle.hpp"
#include "client/desktop/core/dispatch.hpp"
#include "client/desktop/core/services.hpp"
#include "client/desktop/core/tunnel.hpp"
#include "tests/support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qf::desktop::test {

using namespace std::chrono_literals;

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, payload);
    cv_.notify_all();
  }
  void exit(int code) override {
    std::lock_guard lock(mu_);
    exits_.push_back(code);
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The code of the first exit request, waiting up to `timeout` (a guard
  // against a hang only).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !exits_.empty(); })) return std::nullopt;
    return exits_.front();
  }
  // The payload of the `n`th event (1-based), waiting up to `timeout` (a
  // guard against a hang only).
  std::optional<std::string> wait_event(std::size_t n, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; })) return std::nullopt;
    return events_[n - 1].second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<int> exits_;
};

// A tunnel run: calls the tunnel-up callback (when `call_up`), waits for the
// stop flag, then takes `teardown`, then waits while `held`, and ends with
// `result`. A held run ends only once the test lets it, however slow the
// machine: tests that need a teardown still running use that, not a time.
struct FakeRun {
  std::chrono::milliseconds teardown{0};
  std::atomic<bool> held{false};
  std::expected<void, std::string> result;
  bool call_up = false;
  std::atomic<int> runs{0};
  std::atomic<int> running{0};  // runs that got past their start (not stopped before)
  std::atomic<bool> stopped_at_start{false};
  std::shared_ptr<client::StackShared> stack = std::make_shared<client::StackShared>();
  std::mutex mu;
  std::vector<client::TunnelArgs> seen;  // the arguments of the runs, moved here at the end

  std::expected<void, std::string> run(client::TunnelArgs args) {
    ++runs;
    if (client::stop_handle_is_set(args.stop)) {
      stopped_at_start = true;
      record(std::move(args));
      return {};
    }
    std::optional<std::thread> sync;
    if (call_up && args.on_up) sync = args.on_up("qfc0", stack);
    ++running;
    while (!client::stop_handle_is_set(args.stop)) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(teardown);
    while (held.load()) std::this_thread::sleep_for(1ms);
    if (sync && sync->joinable()) sync->join();
    record(std::move(args));
    return result;
  }
  // Keeps what tests read of the arguments. The tunnel-up callback is let go
  // here as a real run lets it go when it ends: it holds the services table,
  // whose tunnel run holds this object, and kept it would never be freed.
  void record(client::TunnelArgs args) {
    args.on_up = {};
    std::lock_guard lock(mu);
    seen.push_back(std::move(args));
  }
};

// A services table for tests: logged in, administrator, controller calls
// answered by fakes that count.
struct Fakes {
  client::State state;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> kicks{0};
  std::atomic<int> map_adds{0};
  client::ConnectParams params;
  std::shared_ptr<FakeRun> run = std::make_shared<FakeRun>();

  Fakes() {
    state.server = "https://ctl.example";
    state.device_token = "token";
    state.username = "alice";
    params.tunnel_ip = "10.77.0.5";
    params.gateway.node_name = "gw-sh";
    params.gateway.endpoint = "203.0.113.7:51820";
    params.routes = {"10.1.0.0/16"};
  }

  DesktopServices services() {
    DesktopServices s = real_services();
    s.state_dir = [] { return std::filesystem::path("/tmp/qfc-fake-home"); };
    s.state_load = [this]() -> std::expected<client::State, std::string> { return state; };
    s.is_admin = [] { return true; };
    s.require_admin = []() -> std::expected<void, std::string> { return {}; };
    s.tunnel_preflight = []() -> std::expected<void, std::string> { return {}; };
    s.client_connect = [this](client::State&, std::int32_t) -> std::expected<client::ConnectOutcome, std::string> {
      ++connects;
      return client::ConnectOutcome{params, "/tmp/qfc-fake-home/client.toml"};
    };
    s.client_disconnect = [this](client::State&) -> std::expected<void, std::string> {
      ++disconnects;
      return {};
    };
    s.tunnel_run = [run = run](client::TunnelArgs a) { return run->run(std::move(a)); };
    s.maps_sync_prepare = [this](std::shared_ptr<client::StackShared>, std::vector<client::MapEntry>, TargetCheck,
                                 mesh0::StopFlag) {
      MapsSyncStart m;
      m.kick = [this] { ++kicks; };
      m.start = [] { return std::optional<std::thread>(); };
      return m;
    };
    s.client_map_add = [this](const client::State&, const std::string& target, const std::string& mesh,
                              std::int64_t ttl,
                              const std::string& note) -> std::expected<client::MapEntry, std::string> {
      ++map_adds;
      client::MapEntry e;
      e.id = 7;
      e.lan_addr = target;
      e.mesh_addr = mesh;
      e.remaining_secs = ttl;
      e.note = note;
      return e;
    };
    s.client_map_del = [](const client::State&, std::int32_t) -> std::expected<void, std::string> { return {}; };
    s.log_lines = [] { return std::optional<std::vector<std::string>>(std::vector<std::string>{}); };
    return s;
  }
};

// The outcome of one page call.
struct CallResult {
  bool ok = false;
  Json value;
};

// Calls `name` and waits for its reply (nothing when not handled or no
// reply within `timeout`).
inline std::optional<CallResult> call(const DesktopCore& core, std::string_view name, Json args = Json::object(),
                                      std::chrono::milliseconds timeout = 30s) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  bool handled = invoke_dispatch(core, name, std::move(args), [promise](bool ok, Json v) {
    promise->set_value({ok, std::move(v)});
  });
  if (!handled) return std::nullopt;
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The same, throwing when there is no reply.
inline CallResult must_call(const DesktopCore& core, std::string_view name, Json args = Json::object()) {
  auto r = call(core, name, std::move(args));
  if (!r) throw std::runtime_error("no reply to " + std::string(name));
  return *r;
}

using qf::test::eventually;

}  // namespace qf::desktop::test
