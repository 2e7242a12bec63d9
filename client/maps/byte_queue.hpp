#pragma once
// A byte FIFO for one direction of a relay: appended at the back, taken from
// the front in contiguous runs. Storage grows as needed and starts empty;
// the relay bounds how much it lets in.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qf::client {

class ByteQueue {
 public:
  std::size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> front() const { return std::span(buf_).subspan(head_); }
  void append(std::span<const std::uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  void consume(std::size_t n) {
    head_ += n < size() ? n : size();
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAt && head_ * 2 >= buf_.size()) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void release() {
    std::vector<std::uint8_t>().swap(buf_);
    head_ = 0;
  }

 private:
  static constexpr std::size_t kCompactAt = 64 * 1024;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
};

}  // namespace qf::client
