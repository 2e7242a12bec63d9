#pragma once
// Whether a recorded process id is still a live tunnel, asked of tasklist.
// Every doubt counts in a fixed direction: tasklist not starting means a
// dead process in the first listing and a live tunnel in the second.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::client {

// Whether tasklist lists the pid ("\"{pid}\"" in its output).
bool pid_alive(std::uint32_t pid);

// The part after the last "/" or "\", trimmed, ASCII lower-cased, without
// one trailing ".exe".
std::string image_name_normalize(std::string_view name);

// True when the pid is another live process running the recorded image (or
// when it cannot be told apart). A pid of this process is never another
// tunnel.
bool pid_is_tunnel_process(std::uint32_t pid, const std::optional<std::string>& image);

// The readers of tasklist's answer, apart for tests and fuzzing.
bool tasklist_lists_pid(std::string_view output, std::uint32_t pid);
// The image name on the first line that lists the pid; empty without one.
std::string tasklist_image(std::string_view output, std::uint32_t pid);
// Equal normalised names, or a shorter one of at least 15 bytes that begins
// the longer one (a name cut short by the system); empty names never match.
bool image_names_match(std::string_view listed, std::string_view recorded);

}  // namespace qf::client
