// The simulated Windows host. Started under a console tool's name (the base
// name of argv[0]); "winsim <tool> args..." works too. See host.hpp for its
// state and form.hpp for the forms it accepts.

#include "adapter_settings.hpp"
#include "form.hpp"
#include "host.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace winsim {
namespace {

using nlohmann::json;

// Decodes pairs of hex digits and stops at the first pair with a non-hex digit; an odd final digit
// is ignored, so "414" yields one byte (0x41).
std::string hex_decode(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// The bytes of a fault's output stream: "<name>_hex" (hex digits) or "<name>".
std::optional<std::string> fault_bytes(const json& f, const std::string& name) {
  // When both keys are present, the "_hex" key wins.
  if (auto it = f.find(name + "_hex"); it != f.end() && it->is_string()) return hex_decode(it->get<std::string>());
  if (auto it = f.find(name); it != f.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// A fault rule for this call: same form, and when it names "arg", a
// placeholder with that value. "skip" counts matching calls it lets pass
// first; "times" counts the calls it still applies to (absent: every call).
// The rule is used up here.
std::optional<json> take_fault(Host& host, std::string_view form, const std::vector<std::string>& caps) {
  auto it = host.state().find("faults");
  if (it == host.state().end() || !it->is_array()) return std::nullopt;
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto& f = (*it)[i];
    // Rules are tried in array order, and the first one that matches and is not skipping applies.
    if (!f.is_object() || f.value("form", std::string()) != form) continue;
    if (auto arg = f.find("arg"); arg != f.end() && arg->is_string()) {
      // The "arg" condition holds when any capture equals it.
      if (std::find(caps.begin(), caps.end(), arg->get<std::string>()) == caps.end()) continue;
    }
    // A positive skip is decremented and the search moves to the next rule. With skip 2, the first
    // two matching calls pass and the third is faulted.
    if (auto skip = f.find("skip"); skip != f.end() && skip->is_number_integer() && skip->get<long long>() > 0) {
      f["skip"] = skip->get<long long>() - 1;
      host.touch();
      continue;
    }
    // The rule is copied before any erase, so the returned rule outlives its removal from the
    // array.
    json rule = f;
    if (auto times = f.find("times"); times != f.end() && times->is_number_integer()) {
      auto left = times->get<long long>() - 1;
      // A rule with times 1, 0 or a negative value applies once and is removed. With times 3 it
      // stays with 2.
      if (left <= 0) {
        // Erasing while indexing is harmless because the function returns right after.
        it->erase(i);
      } else {
        f["times"] = left;
      }
      host.touch();
    }
    return rule;
  }
  return std::nullopt;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A failed or zero-byte write ends the output silently.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The journal and the save happen under the lock. Output is written only after unlocking, so a
// slow reader of stdout does not hold up other calls.
int finish(Host& host, json entry, const Call& call, int rc) {
  entry["exit"] = rc;
  host.journal(entry);
  host.save();
  host.unlock();
  write_all(1, call.out);
  write_all(2, call.err);
  return rc;
}

int run(std::string tool, std::vector<std::string> args) {
  auto host = Host::open();
  std::string load_error;
  bool loaded = host.load(load_error);
  const Form* form = nullptr;
  std::vector<std::string> caps;
  // Only forms of this tool are tried, and the first that matches wins, so the table order decides
  // overlaps.
  for (const auto& f : forms()) {
    if (f.tool != tool) continue;
    if (auto m = form_match(f, args)) {
      form = &f;
      caps = std::move(*m);
      break;
    }
  }
  // The entry is built before the load check, so calls that fail to load or match no form are
  // journaled too.
  json entry = {{"tool", tool}, {"argv", args}, {"form", form ? std::string(form->name) : "unsupported"}};
  Call call{tool, form ? form->name : std::string_view{}, caps, host, {}, {}};
  if (!loaded) {
    call.err = tool + ": " + load_error + "\n";
    return finish(host, entry, call, 1);
  }
  if (form == nullptr) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    call.err = tool + ": unsupported command:" + line + "\n";
    return finish(host, entry, call, 1);
  }
  if (auto fault = take_fault(host, form->name, caps)) {
    entry["fault"] = true;
    // A hanging call journals a null exit and releases the lock so other calls go on, then waits
    // for a signal forever.
    if (fault->value("hang", false)) {
      entry["exit"] = nullptr;
      host.journal(entry);
      host.save();
      host.unlock();
      while (true) ::pause();
    }
    // The state is saved and the lock released during the delay, so concurrent calls see the
    // used-up rule and are not blocked.
    if (auto ms = fault->value("delay_ms", 0); ms > 0) {
      host.save();
      host.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      host.lock();
    }
    auto out = fault_bytes(*fault, "stdout");
    auto err = fault_bytes(*fault, "stderr");
    auto code = fault->find("exit");
    // A fault with no output and no integer exit, such as delay alone, falls through to the real
    // handler. Output alone exits with 0.
    if (out || err || (code != fault->end() && code->is_number_integer())) {
      call.out = out.value_or("");
      call.err = err.value_or("");
      return finish(host, entry, call, code != fault->end() && code->is_number_integer() ? code->get<int>() : 0);
    }
  }
  // Network-changing forms are refused on an unmodelled host while the host network is protected.
  if (form->effect == Effect::Network && !host.model() && host_network_protected()) {
    entry["refused"] = true;
    call.err = tool +
               ": refusing to change the network of this machine's own namespace; run inside a network namespace "
               "made for the purpose, or set QF_HOST_NETWORK=1\n";
    return finish(host, entry, call, 1);
  }
  // An adapter's own settings do not outlive its device.
  adapter_settings_sweep(host);
  // The sweep runs before every handler, read-only ones included.
  int rc = form->handler(call);
  return finish(host, entry, call, rc);
}

}  // namespace
}  // namespace winsim

int main(int argc, char** argv) {
  // The tool is the base name of argv[0]. With argc 0 it is "winsim", and args start at argv
  // itself, which leaves it empty.
  std::string tool = argc > 0 ? argv[0] : "winsim";
  if (auto slash = tool.rfind('/'); slash != std::string::npos) tool.erase(0, slash + 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (tool == "winsim" && !args.empty()) {
    tool = args.front();
    args.erase(args.begin());
  }
  try {
    // Exceptions that escape run are reported as "tool: message" on stderr with status 1.
    return winsim::run(tool, args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), e.what());
    return 1;
  }
}
