/*
 * Asks tasklist about one pid in header-less CSV and reads the answer. tasklist_lists_pid looks
 * for the quoted pid, tasklist_image takes the first field of the line holding it, and
 * image_names_match compares that with the recorded stem. pid_is_tunnel_process runs tasklist
 * twice, once through pid_alive and once for the image.
 */
#include "client/tunnel/process_check.hpp"

#include "client/tunnel/console_output.hpp"
#include "client/tunnel/console_run.hpp"
#include "mesh0/base/text.hpp"
#include "platform/process_id.hpp"

#include <array>

namespace qf::client {
namespace {

// The quotes stop a substring match: "\"12\"" is not found inside "\"4123\"".
std::string quoted_pid(std::uint32_t pid) { return "\"" + std::to_string(pid) + "\""; }

// tasklist's decoded listing of the pid, or nothing when it cannot start
// (or runs out of time).
std::optional<std::string> tasklist(std::uint32_t pid) {
  // The filter is a single argument, e.g. "PID eq 1234".
  std::array<std::string, 5> args{"/FI", "PID eq " + std::to_string(pid), "/NH", "/FO", "CSV"};
  auto r = console_run("tasklist", args, console_limit());
  if (!r) return std::nullopt;
  return decode_console_output(r->out);
}

}  // namespace

bool tasklist_lists_pid(std::string_view output, std::uint32_t pid) {
  return output.find(quoted_pid(pid)) != std::string_view::npos;
}

std::string tasklist_image(std::string_view output, std::uint32_t pid) {
  auto want = quoted_pid(pid);
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(want) != std::string_view::npos) {
      // Leading quotes are stripped and the text is cut at the next quote:
      // "\"qfc.exe\",\"1234\",..." gives "qfc.exe".
      auto t = mesh0::trim(line);
      while (!t.empty() && t.front() == '"') t.remove_prefix(1);
      return std::string(t.substr(0, t.find('"')));
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return {};
}

// For example, "C:\Tools\QFC.EXE " becomes "qfc".
std::string image_name_normalize(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string s(mesh0::trim(name));
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.ends_with(".exe")) s.resize(s.size() - 4);
  return s;
}

bool image_names_match(std::string_view listed, std::string_view recorded) {
  auto a = image_name_normalize(listed);
  auto b = image_name_normalize(recorded);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const auto& shorter = a.size() < b.size() ? a : b;
  const auto& longer = a.size() < b.size() ? b : a;
  // With the 15-byte floor, "qfc-tunnel-clie" matches "qfc-tunnel-client", but "qfc" does not
  // match "qfc-old".
  return shorter.size() >= 15 && longer.starts_with(shorter);
}

bool pid_alive(std::uint32_t pid) {
  auto out = tasklist(pid);
  return out && tasklist_lists_pid(*out, pid);
}

bool pid_is_tunnel_process(std::uint32_t pid, const std::optional<std::string>& image) {
  // Checking this process's own pid first avoids treating the running process as another tunnel.
  if (pid == platform::process_id()) return false;
  if (!pid_alive(pid)) return false;
  auto out = tasklist(pid);
  // A second tasklist that fails to start counts as a live tunnel, the cautious answer for a start
  // check.
  if (!out) return true;
  auto listed = tasklist_image(*out, pid);
  // Without a listed name or a recorded image the process cannot be told apart, so it counts as a
  // tunnel.
  if (listed.empty() || !image) return true;
  return image_names_match(listed, *image);
}

}  // namespace qf::client
