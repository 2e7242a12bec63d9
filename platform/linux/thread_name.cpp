/*
 * Names the calling thread, cut to the kernel's 15-character limit.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace qf::platform {

void set_current_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace qf::platform
