// Batched packet I/O on a TUN descriptor through io_uring, so that moving a
// packet costs no system call of its own (like the rings a real adapter
// driver shares with its user).
//
// Receive: when nothing waits in the completion queue, one submission reads
// the device into every free buffer without waiting (each read takes one
// packet or finds none) and adds a readiness poll on the device behind them.
// Completed reads are handed out straight from the completion queue, and an
// entry is consumed only then (reads that found nothing are skipped at
// once), so the ring's descriptor polls readable exactly while a received
// packet, a read error or the device's readiness waits.
//
// Send: a filled buffer is queued as a write; queued writes go to the kernel
// together when the group fills or at `flush`, each write one packet, in the
// order queued (the writes of a group are chained).
//
// Once a read says the device is gone, no read or poll is posted again and
// completions still coming are dropped: the descriptor stops polling
// readable, and every later receive fails with that read's error.
#pragma once

#include <liburing.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qf::adapter {

// True for a read error that says the device has gone for good (the
// interface was deleted under its descriptor).
inline bool device_gone(int err) { return err == EBADFD || err == ENODEV || err == ENXIO || err == EIO; }

class TunRing {
 public:
  // A receive buffer holds the largest frame (the largest IP packet behind
  // an offload header); a send buffer has its packet's size in a header in
  // front.
  static constexpr std::size_t kSlotSize = 0x10000 + 0x40;
  static constexpr std::size_t kTxHeader = 16;

  // Rings over `fd` with `rx_slots` receive buffers (the most read in one
  // submission) and `tx_slots` send buffers (the send group). Nothing on failure, with the reason in `why`.
  static std::unique_ptr<TunRing> start(int fd, std::uint32_t rx_slots, std::uint32_t tx_slots, std::string& why);
  ~TunRing();
  TunRing(const TunRing&) = delete;
  TunRing& operator=(const TunRing&) = delete;

  // Polls readable while a completed read waits.
  int read_wait_fd() const { return rx_.ring_fd; }

  // The next received packet (its buffer stays ours until `release`), or
  // nullptr with errno: EAGAIN when none waits, else the read's error.
  std::uint8_t* receive(std::uint32_t* size);
  // False when `packet` is none of the receive buffers.
  bool release(const std::uint8_t* packet);

  // A free send buffer for a packet of `size` bytes, or nullptr (ENOBUFS:
  // every buffer is queued or being written).
  std::uint8_t* allocate(std::uint32_t size);
  // Queues a buffer returned by `allocate`, filled by the caller. False when
  // `packet` is none of the send buffers.
  bool send(const std::uint8_t* packet);
  // Hands every queued write to the kernel.
  void flush();

  // Called with the error of each failed write.
  using SendErrorFn = void (*)(int err);
  void on_send_error(SendErrorFn fn) { send_error_ = fn; }

 private:
  TunRing() = default;
  bool setup(int fd, std::uint32_t rx_slots, std::uint32_t tx_slots, std::string& why);
  bool rx_submit();
  void rx_skip_empty();
  void rx_discard();
  void tx_submit();
  void tx_reap();
  void drain();
  std::uint8_t* rx_slot(std::uint32_t i) { return rx_buf_.get() + std::size_t{i} * kSlotSize; }
  std::uint8_t* tx_slot(std::uint32_t i) { return tx_buf_.get() + std::size_t{i} * (kTxHeader + kSlotSize); }
  // The slot whose packet starts at `p`, or -1.
  long rx_index(const std::uint8_t* p) const;
  long tx_index(const std::uint8_t* p) const;

  int fd_ = -1;
  int rx_fd_ = -1, tx_fd_ = -1;                      // the device as each ring names it
  unsigned char rx_fd_flags_ = 0, tx_fd_flags_ = 0;  // IOSQE_FIXED_FILE when registered
  std::mutex rx_mu_, tx_mu_;
  io_uring rx_{}, tx_{};
  bool rx_ok_ = false, tx_ok_ = false;
  std::unique_ptr<std::uint8_t[]> rx_buf_, tx_buf_;
  std::uint32_t rx_slots_ = 0, tx_slots_ = 0;
  std::uint32_t rx_posted_ = 0;         // reads whose completion is not consumed yet
  bool rx_polling_ = false;             // the readiness poll's completion is not consumed yet
  bool rx_prepared_ = false;            // reads and poll prepared, not yet taken by the kernel
  int rx_gone_ = 0;                     // the read error that said the device is gone
  std::vector<std::uint32_t> rx_free_;  // buffers neither handed out nor being read
  std::vector<std::uint32_t> tx_free_;  // send buffers ready for `allocate`
  std::uint32_t tx_queued_ = 0;         // writes prepared and not yet submitted
  std::uint32_t tx_inflight_ = 0;       // writes submitted and not yet completed
  io_uring_sqe* tx_last_ = nullptr;     // the newest queued write (linked to the next)
  SendErrorFn send_error_ = nullptr;
};

}  // namespace qf::adapter
