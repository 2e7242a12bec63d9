#pragma once
// Naming the calling thread, as tools (top -H, gdb, /proc/<pid>/task) show it.

#include <string_view>

namespace qf::platform {

// Names the calling thread; names longer than the system allows (15 bytes
// on Linux) are cut. Failure is ignored: the name is a debugging aid.
void set_current_thread_name(std::string_view name);

}  // namespace qf::platform
