#include "platform/sys_error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace qf::platform {

std::string sys_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

int last_sys_error() { return errno; }

}  // namespace qf::platform

namespace qf::platform {

int sys_error_no_more_items() { return EAGAIN; }

}  // namespace qf::platform
