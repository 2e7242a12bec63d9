#include "client/tcpip/ring.hpp"

#include <algorithm>
#include <cstring>

namespace qf::tcpip {

std::span<const std::uint8_t> Ring::front() const {
  std::size_t run = std::min(len_, buf_.size() - start_);
  return {buf_.data() + start_, run};
}

void Ring::consume(std::size_t n) {
  n = std::min(n, len_);
  if (n == 0) return;
  // The start moves on even when the ring empties: bytes written ahead stay
  // where they are.
  len_ -= n;
  start_ = (start_ + n) % buf_.size();
}

std::size_t Ring::push(std::span<const std::uint8_t> data) {
  std::size_t n = std::min(data.size(), free());
  write_ahead(0, data.first(n));
  commit(n);
  return n;
}

void Ring::write_ahead(std::size_t offset, std::span<const std::uint8_t> data) {
  // Nothing to write (an empty span may have no buffer at all to copy from).
  if (offset >= free() || data.empty()) return;
  std::size_t n = std::min(data.size(), free() - offset);
  std::size_t cap = buf_.size();
  std::size_t pos = (start_ + len_ + offset) % cap;
  std::size_t first = std::min(n, cap - pos);
  std::memcpy(buf_.data() + pos, data.data(), first);
  if (n > first) std::memcpy(buf_.data(), data.data() + first, n - first);
}

void Ring::commit(std::size_t n) { len_ += std::min(n, free()); }

std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> Ring::view(std::size_t offset,
                                                                                   std::size_t n) const {
  if (offset >= len_) return {};
  n = std::min(n, len_ - offset);
  std::size_t cap = buf_.size();
  std::size_t pos = (start_ + offset) % cap;
  std::size_t first = std::min(n, cap - pos);
  return {std::span<const std::uint8_t>(buf_.data() + pos, first),
          std::span<const std::uint8_t>(buf_.data(), n - first)};
}

}  // namespace qf::tcpip
