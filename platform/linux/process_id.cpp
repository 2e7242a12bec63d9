/*
 * Returns the current process id from getpid as a 32-bit value.
 */
#include "platform/process_id.hpp"

#include <unistd.h>

namespace qf::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace qf::platform
