#pragma once
// Ending the process at once, without running static destructors or the
// destructors of live threads' objects.

namespace qf::platform {

[[noreturn]] void process_exit_now(int code);

}  // namespace qf::platform
