#pragma once
// A byte ring over storage the caller gives (and gets back only by dropping
// the ring): the receive and send buffers of one TCP socket.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qf::tcpip {

class Ring {
 public:
  Ring() = default;
  explicit Ring(std::vector<std::uint8_t> storage) : buf_(std::move(storage)) {}

  std::size_t capacity() const { return buf_.size(); }
  std::size_t size() const { return len_; }
  std::size_t free() const { return buf_.size() - len_; }
  bool empty() const { return len_ == 0; }
  bool full() const { return len_ == buf_.size(); }

  // The first contiguous run of stored bytes.
  std::span<const std::uint8_t> front() const;
  // Drops `n` stored bytes from the front (at most `size()`).
  void consume(std::size_t n);
  // Appends as many bytes of `data` as fit; returns how many.
  std::size_t push(std::span<const std::uint8_t> data);

  // Writes `data` at `offset` bytes past the stored end without storing it
  // (data that arrived early); bytes beyond the free space are not written.
  void write_ahead(std::size_t offset, std::span<const std::uint8_t> data);
  // Stores `n` bytes written ahead (at most `free()`).
  void commit(std::size_t n);

  // The stored bytes [offset, offset + n) as up to two runs.
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> view(std::size_t offset, std::size_t n) const;

  void clear() { start_ = len_ = 0; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t len_ = 0;
};

}  // namespace qf::tcpip
