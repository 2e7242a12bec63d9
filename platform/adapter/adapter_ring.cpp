#include "platform/adapter/adapter_ring.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace qf::adapter {
namespace {

constexpr std::uint64_t kCancelTag = ~std::uint64_t{0};
constexpr std::uint64_t kPollTag = kCancelTag - 1;
constexpr unsigned kMaxRead = TunRing::kSlotSize;

bool ring_init(io_uring& ring, unsigned entries, std::string& why) {
  io_uring_params p{};
  p.flags = IORING_SETUP_CQSIZE;
  p.cq_entries = entries * 2;
  int r = io_uring_queue_init_params(entries, &ring, &p);
  if (r < 0) why = std::strerror(-r);
  return r >= 0;
}

// The device as the ring's registered file 0 (saves looking the descriptor
// up per operation), or as itself when registration is refused.
struct RingFile {
  int fd;
  unsigned char flags;
};

RingFile ring_file(io_uring& ring, int fd) {
  if (io_uring_register_files(&ring, &fd, 1) == 0) return {0, IOSQE_FIXED_FILE};
  return {fd, 0};
}

}  // namespace

std::unique_ptr<TunRing> TunRing::start(int fd, std::uint32_t rx_slots, std::uint32_t tx_slots, std::string& why) {
  std::unique_ptr<TunRing> ring(new TunRing);
  if (!ring->setup(fd, rx_slots, tx_slots, why)) return nullptr;
  return ring;
}

bool TunRing::setup(int fd, std::uint32_t rx_slots, std::uint32_t tx_slots, std::string& why) {
  fd_ = fd;
  rx_slots_ = rx_slots;
  tx_slots_ = tx_slots;
  if (!(rx_ok_ = ring_init(rx_, rx_slots + 1, why))) return false;
  if (!(tx_ok_ = ring_init(tx_, tx_slots, why))) return false;
  auto rx_file = ring_file(rx_, fd);
  auto tx_file = ring_file(tx_, fd);
  rx_fd_ = rx_file.fd;
  rx_fd_flags_ = rx_file.flags;
  tx_fd_ = tx_file.fd;
  tx_fd_flags_ = tx_file.flags;
  rx_buf_.reset(new std::uint8_t[std::size_t{rx_slots} * kSlotSize]);
  tx_buf_.reset(new std::uint8_t[std::size_t{tx_slots} * (kTxHeader + kSlotSize)]);
  rx_free_.reserve(rx_slots);
  tx_free_.reserve(tx_slots);
  for (std::uint32_t i = 0; i < rx_slots; ++i) rx_free_.push_back(i);
  for (std::uint32_t i = tx_slots; i-- > 0;) tx_free_.push_back(i);
  std::lock_guard lk(rx_mu_);
  if (!rx_submit()) {
    why = "the first reads failed";
    return false;
  }
  return true;
}

TunRing::~TunRing() {
  drain();
  // The registered device is let go at once, not when the ring's teardown
  // gets to it: closing the adapter must remove the interface.
  if (rx_fd_flags_) io_uring_unregister_files(&rx_);
  if (tx_fd_flags_) io_uring_unregister_files(&tx_);
  if (rx_ok_) io_uring_queue_exit(&rx_);
  if (tx_ok_) io_uring_queue_exit(&tx_);
}

// Every queued write is written and every posted read cancelled before the
// buffers go away.
void TunRing::drain() {
  if (tx_ok_) {
    std::lock_guard lk(tx_mu_);
    tx_submit();
    tx_reap();
    __kernel_timespec limit{1, 0};
    io_uring_cqe* cqe = nullptr;
    while (tx_inflight_ > 0 && io_uring_wait_cqe_timeout(&tx_, &cqe, &limit) == 0) tx_reap();
  }
  if (rx_ok_ && (rx_posted_ > 0 || rx_polling_)) {
    std::lock_guard lk(rx_mu_);
    if (io_uring_sqe* sqe = io_uring_get_sqe(&rx_)) {
      io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
      io_uring_sqe_set_data64(sqe, kCancelTag);
      io_uring_submit(&rx_);
    }
    __kernel_timespec limit{1, 0};
    io_uring_cqe* cqe = nullptr;
    while ((rx_posted_ > 0 || rx_polling_) && io_uring_wait_cqe_timeout(&rx_, &cqe, &limit) == 0) {
      if (cqe->user_data == kPollTag) {
        rx_polling_ = false;
      } else if (cqe->user_data != kCancelTag) {
        --rx_posted_;
      }
      io_uring_cqe_seen(&rx_, cqe);
    }
  }
}

// Reads into every free buffer and polls the device behind them: the poll
// completes at once when packets are left, else when the next one comes.
bool TunRing::rx_submit() {
  if (!rx_prepared_) {
    if (rx_free_.empty()) return false;
    for (std::uint32_t slot : rx_free_) {
      io_uring_sqe* sqe = io_uring_get_sqe(&rx_);
      io_uring_prep_read(sqe, rx_fd_, rx_slot(slot), kMaxRead, 0);
      sqe->rw_flags = RWF_NOWAIT;
      sqe->flags |= rx_fd_flags_;
      io_uring_sqe_set_data64(sqe, slot);
    }
    io_uring_sqe* poll = io_uring_get_sqe(&rx_);
    io_uring_prep_poll_add(poll, rx_fd_, POLLIN);
    poll->flags |= rx_fd_flags_;
    io_uring_sqe_set_data64(poll, kPollTag);
    rx_posted_ += static_cast<std::uint32_t>(rx_free_.size());
    rx_free_.clear();
    rx_polling_ = true;
    rx_prepared_ = true;
  }
  // A failed call leaves the prepared entries for the next one.
  if (io_uring_submit(&rx_) < 0) return false;
  rx_prepared_ = false;
  return true;
}

// Completions of reads that found nothing are consumed at once, so that the
// queue's head is always something to hand out.
void TunRing::rx_skip_empty() {
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&rx_, &cqe) == 0 && cqe->user_data != kPollTag && cqe->res == -EAGAIN) {
    rx_free_.push_back(static_cast<std::uint32_t>(cqe->user_data));
    --rx_posted_;
    io_uring_cqe_seen(&rx_, cqe);
  }
}

// Every completion waiting is consumed unseen (its buffer freed).
void TunRing::rx_discard() {
  unsigned head = 0, seen = 0;
  io_uring_cqe* cqe = nullptr;
  io_uring_for_each_cqe(&rx_, head, cqe) {
    if (cqe->user_data == kPollTag) {
      rx_polling_ = false;
    } else {
      rx_free_.push_back(static_cast<std::uint32_t>(cqe->user_data));
      --rx_posted_;
    }
    ++seen;
  }
  io_uring_cq_advance(&rx_, seen);
}

std::uint8_t* TunRing::receive(std::uint32_t* size) {
  std::lock_guard lk(rx_mu_);
  if (rx_gone_) {
    rx_discard();  // late completions must not wake the reader again
    errno = rx_gone_;
    return nullptr;
  }
  for (;;) {
    io_uring_cqe* cqe = nullptr;
    if (io_uring_peek_cqe(&rx_, &cqe) != 0) {
      if ((rx_polling_ && !rx_prepared_) || !rx_submit()) {
        errno = EAGAIN;
        return nullptr;
      }
      continue;
    }
    const std::uint64_t tag = cqe->user_data;
    const int res = cqe->res;
    io_uring_cqe_seen(&rx_, cqe);
    if (tag == kPollTag) {  // the device has packets (or an error) for the next reads
      rx_polling_ = false;
      continue;
    }
    --rx_posted_;
    const auto slot = static_cast<std::uint32_t>(tag);
    if (res < 0) rx_free_.push_back(slot);
    if (res == -EAGAIN || res == -EINTR) continue;
    if (res < 0 && device_gone(-res)) {
      rx_gone_ = -res;
      rx_discard();
    }
    rx_skip_empty();
    if (res < 0) {
      errno = -res;
      return nullptr;
    }
    *size = static_cast<std::uint32_t>(res);
    return rx_slot(slot);
  }
}

long TunRing::rx_index(const std::uint8_t* p) const {
  const std::uint8_t* base = rx_buf_.get();
  if (p < base || p >= base + std::size_t{rx_slots_} * kSlotSize) return -1;
  std::size_t off = static_cast<std::size_t>(p - base);
  return off % kSlotSize == 0 ? static_cast<long>(off / kSlotSize) : -1;
}

long TunRing::tx_index(const std::uint8_t* p) const {
  constexpr std::size_t stride = kTxHeader + kSlotSize;
  const std::uint8_t* base = tx_buf_.get() + kTxHeader;
  if (p < base || p >= base + std::size_t{tx_slots_} * stride) return -1;
  std::size_t off = static_cast<std::size_t>(p - base);
  return off % stride == 0 ? static_cast<long>(off / stride) : -1;
}

bool TunRing::release(const std::uint8_t* packet) {
  long i = rx_index(packet);
  if (i < 0) return false;
  std::lock_guard lk(rx_mu_);
  rx_free_.push_back(static_cast<std::uint32_t>(i));
  return true;
}

std::uint8_t* TunRing::allocate(std::uint32_t size) {
  std::lock_guard lk(tx_mu_);
  if (tx_free_.empty()) tx_reap();
  if (tx_free_.empty() && tx_queued_ > 0) {
    tx_submit();
    tx_reap();
  }
  if (tx_free_.empty()) {
    errno = ENOBUFS;
    return nullptr;
  }
  std::uint8_t* slot = tx_slot(tx_free_.back());
  tx_free_.pop_back();
  std::memcpy(slot, &size, sizeof size);
  return slot + kTxHeader;
}

bool TunRing::send(const std::uint8_t* packet) {
  long i = tx_index(packet);
  if (i < 0) return false;
  std::lock_guard lk(tx_mu_);
  std::uint32_t size = 0;
  std::memcpy(&size, packet - kTxHeader, sizeof size);
  io_uring_sqe* sqe = io_uring_get_sqe(&tx_);
  if (sqe == nullptr) {
    tx_submit();
    sqe = io_uring_get_sqe(&tx_);
  }
  if (sqe == nullptr) {  // the kernel refuses our writes: the packet is lost
    tx_free_.push_back(static_cast<std::uint32_t>(i));
    if (send_error_) send_error_(EBUSY);
    return true;
  }
  io_uring_prep_write(sqe, tx_fd_, packet, size, 0);
  sqe->flags |= tx_fd_flags_;
  io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(i));
  // Hard links keep the order even when a write fails or has to wait.
  if (tx_last_) tx_last_->flags |= IOSQE_IO_HARDLINK;
  tx_last_ = sqe;
  if (++tx_queued_ >= tx_slots_) {
    tx_submit();
    tx_reap();
  }
  return true;
}

void TunRing::flush() {
  std::lock_guard lk(tx_mu_);
  if (tx_queued_ == 0 && tx_inflight_ == 0) return;
  tx_submit();
  tx_reap();
}

void TunRing::tx_submit() {
  if (tx_queued_ == 0) return;
  int r = io_uring_submit(&tx_);
  if (r < 0) {
    if (send_error_) send_error_(-r);
    return;
  }
  tx_inflight_ += static_cast<std::uint32_t>(r);
  tx_queued_ -= static_cast<std::uint32_t>(r);
  if (tx_queued_ == 0) tx_last_ = nullptr;
}

void TunRing::tx_reap() {
  unsigned head = 0, seen = 0;
  io_uring_cqe* cqe = nullptr;
  io_uring_for_each_cqe(&tx_, head, cqe) {
    if (cqe->res < 0 && send_error_) send_error_(-cqe->res);
    tx_free_.push_back(static_cast<std::uint32_t>(cqe->user_data));
    ++seen;
  }
  io_uring_cq_advance(&tx_, seen);
  tx_inflight_ -= seen;
}

}  // namespace qf::adapter
