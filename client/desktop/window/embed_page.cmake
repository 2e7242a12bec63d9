# Writes a C++ source holding the bytes of the compressed page.
# Arguments: IN (the .br file), OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR len "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from client/desktop/ui/index.html; do not edit.
#include \"client/desktop/window/context.hpp\"

namespace qf::desktop {
namespace {
const unsigned char kPage[${len}] = {${bytes}};
}  // namespace

std::span<const std::uint8_t> page_index_compressed() { return {kPage, sizeof kPage}; }

}  // namespace qf::desktop
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
