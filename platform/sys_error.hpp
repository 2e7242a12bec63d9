#pragma once
// Text of an operating-system error code.

#include <string>

namespace qf::platform {

// "<description> (os error <code>)", e.g. "Connection refused (os error 111)".
std::string sys_error_text(int code);

// The calling thread's last system error code (errno).
int last_sys_error();

}  // namespace qf::platform
