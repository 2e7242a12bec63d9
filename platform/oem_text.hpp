#pragma once
// Console output in the system's OEM code page (the code page console tools
// write in when they do not write UTF-8). On Linux that page is taken to be
// CP936 (GBK), the page of a Chinese Windows installation.

#include <string>
#include <string_view>

namespace qf::platform {

// The bytes converted from the OEM code page to UTF-8. A byte sequence the
// page does not define becomes U+FFFD. Empty when the conversion is not
// available or yields nothing.
std::string oem_to_utf8(std::string_view bytes);

}  // namespace qf::platform
