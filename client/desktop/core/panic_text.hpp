#pragma once
// The message of an unexpected failure that a thread's guard caught.

#include <exception>
#include <string>

namespace qf::desktop {

inline constexpr std::string_view kNoPanicMessage = "(无信息)";

// The failure's message text (what() of a standard exception, or a thrown
// text), else "(无信息)".
std::string panic_text(std::exception_ptr failure);

}  // namespace qf::desktop
