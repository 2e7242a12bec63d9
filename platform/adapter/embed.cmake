# Writes a C++ source holding the bytes of the built adapter library and its
# licence text. Arguments: LIB, LICENSE, OUT.
file(READ ${LIB} lib_hex HEX)
file(READ ${LICENSE} lic_hex HEX)
string(LENGTH "${lib_hex}" lib_len)
math(EXPR lib_len "${lib_len} / 2")
string(LENGTH "${lic_hex}" lic_len)
math(EXPR lic_len "${lic_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," lib_bytes "${lib_hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," lic_bytes "${lic_hex}")
file(WRITE ${OUT}.tmp "// Generated from the built adapter library; do not edit.
#include \"platform/adapter/adapter_blob.hpp\"

namespace qf::platform {
namespace {
alignas(16) const unsigned char kLibrary[${lib_len}] = {${lib_bytes}};
const unsigned char kLicence[${lic_len}] = {${lic_bytes}};
}  // namespace

std::span<const std::uint8_t> adapter_library_bytes() { return {kLibrary, sizeof kLibrary}; }
std::span<const std::uint8_t> adapter_licence_bytes() { return {kLicence, sizeof kLicence}; }

}  // namespace qf::platform
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
