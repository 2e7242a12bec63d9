/*
 * Converts CP936-encoded bytes to UTF-8 through iconv, building the result from a fixed 1024-byte
 * output chunk. A local Converter opens the conversion descriptor for each call and closes it on
 * return. Bytes that cannot be converted become one kReplacement sequence each, and conversion
 * resumes at the next input byte.
 */
#include "platform/oem_text.hpp"

#include <iconv.h>

#include <cerrno>

namespace qf::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

class Converter {
 public:
  Converter() : cd_(::iconv_open("UTF-8", "CP936")) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string oem_to_utf8(std::string_view bytes) {
  Converter conv;
  // If the descriptor cannot be opened, the result is an empty string, the same as for empty
  // input.
  if (!conv.ok()) return {};
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char chunk[1024];
  while (in_left > 0) {
    char* dst = chunk;
    std::size_t dst_left = sizeof chunk;
    std::size_t rc = ::iconv(conv.get(), &in, &in_left, &dst, &dst_left);
    // errno is saved before append, which may allocate and overwrite it.
    int err = errno;
    // Whatever iconv produced is kept even when the call failed part-way.
    out.append(chunk, static_cast<std::size_t>(dst - chunk));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the chunk filled up; it has just been flushed, so the loop converts the
    // rest.
    if (err == E2BIG) continue;
    // Undefined or cut-off sequence: one replacement character, then go on
    // after its first byte.
    out += kReplacement;
    ++in;
    --in_left;
    ::iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace qf::platform
