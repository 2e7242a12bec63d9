// qf-node: runs one mesh node from its node.toml until Ctrl+C or SIGTERM.
//
//   qf-node <node.toml>
//   qf-node --keypair        prints a new key pair: "<public> <private>"
//
// Loads and validates the file, binds the engine, gives the adapter the
// node's overlay address and runs the engine loop on this thread. Edits of
// the file are picked up while it runs; a change the engine cannot make in
// place ends it (exit status 0) so that the supervisor starts it again.
#include "mesh0/config/node_config.hpp"
#include "mesh0/config/node_validate.hpp"
#include "mesh0/log.hpp"
#include "mesh0/engine/engine.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/device/tun.hpp"
#include "platform/term_signal.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <thread>

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qf::mesh0;
  if (argc != 2) return fail("用法:qf-node <node.toml> | qf-node --keypair");
  if (std::string_view(argv[1]) == "--keypair") {
    auto kp = keypair_generate();
    if (!kp) return fail(session_error_text(kp.error()));
    std::printf("%s %s\n", kp->first.c_str(), kp->second.c_str());
    return 0;
  }
  qf::platform::term_signals_block();
  auto cfg = node_config_load(argv[1]);
  if (!cfg) return fail(cfg.error());
  if (auto v = node_config_validate(*cfg); !v) return fail(v.error());
  auto engine = mesh0_bind(*cfg);
  if (!engine) return fail(engine.error());
  const auto& u = cfg->underlay;
  auto vtep = ipv4_parse(u.vtep_ip);
  if (!vtep) return fail(fmt::format("vtep_ip 不合法:{}", vtep.error()));
  if (auto r = tun_set_address(u.interface, *vtep, u.vtep_prefix_len); !r) return fail(r.error());
  engine->config_path = std::filesystem::absolute(argv[1]);
  auto wake = wake_event_new();
  if (!wake) return fail(wake.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([stop, w = *wake] {
    qf::platform::term_signal_wait();
    stop->store(true);
    wake_event_set(w);
  });
  stopper.detach();
  auto r = engine_run(*engine, stop, *wake);
  if (!r) return fail(r.error());
  return 0;
}
