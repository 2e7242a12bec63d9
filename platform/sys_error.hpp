#pragma once
// Text of an operating-system error code.

#include <string>

namespace qf::platform {

// "<description> (os error <code>)", e.g. "Connection refused (os error 111)".
std::string sys_error_text(int code);

// The calling thread's last system error code (errno).
int last_sys_error();

}  // namespace qf::platform

namespace qf::platform {

// The code a non-blocking receive leaves when nothing is waiting ("no more
// items").
int sys_error_no_more_items();

}  // namespace qf::platform
