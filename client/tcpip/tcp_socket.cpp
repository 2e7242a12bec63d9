// The user's side of a TCP socket and its state changes.
#include "client/tcpip/tcp_socket.hpp"

#include <algorithm>

namespace qf::tcpip {

// Returns "?" for a value outside the enumeration, such as one made by a cast.
std::string_view tcp_state_name(TcpState s) {
  switch (s) {
    case TcpState::kClosed: return "CLOSED";
    case TcpState::kListen: return "LISTEN";
    case TcpState::kSynSent: return "SYN-SENT";
    case TcpState::kSynReceived: return "SYN-RECEIVED";
    case TcpState::kEstablished: return "ESTABLISHED";
    case TcpState::kFinWait1: return "FIN-WAIT-1";
    case TcpState::kFinWait2: return "FIN-WAIT-2";
    case TcpState::kCloseWait: return "CLOSE-WAIT";
    case TcpState::kClosing: return "CLOSING";
    case TcpState::kLastAck: return "LAST-ACK";
    case TcpState::kTimeWait: return "TIME-WAIT";
  }
  return "?";
}

// The two vectors are moved into the receive and send rings, which are all the memory the socket
// uses.
TcpSocket::TcpSocket(std::vector<std::uint8_t> rx_buffer, std::vector<std::uint8_t> tx_buffer)
    : rx_(std::move(rx_buffer)), tx_(std::move(tx_buffer)) {}

// back_to_listen copies the old listen endpoint, so the new one has to be set after it.
bool TcpSocket::listen(Endpoint local) {
  if (local.port == 0 || state_ != TcpState::kClosed) return false;
  back_to_listen();
  listen_ = local;
  return true;
}

void TcpSocket::recv_consume(std::size_t n) { rx_.consume(n); }

// Loops because the ring can hand out its bytes as more than one contiguous chunk. It stops when
// `out` is full or nothing is left, returning 0 for either being empty.
std::size_t TcpSocket::recv(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !rx_.empty()) {
    auto chunk = rx_.front();
    std::size_t n = std::min(chunk.size(), out.size() - done);
    std::copy_n(chunk.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    rx_.consume(n);
    done += n;
  }
  return done;
}

bool TcpSocket::can_send() const {
  bool open = state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait;
  // A queued FIN ends the send direction, so no data is taken after close().
  return open && !fin_queued_ && !tx_.full();
}

std::size_t TcpSocket::send_slice(std::span<const std::uint8_t> data) {
  if (!can_send()) return 0;
  return tx_.push(data);
}

void TcpSocket::close() {
  switch (state_) {
    case TcpState::kListen: enter_closed(); break;
    // Only the FIN is queued and the state stays; has_unsent ignores it until the connection is
    // established.
    case TcpState::kSynReceived: fin_queued_ = true; break;
    case TcpState::kEstablished:
      fin_queued_ = true;
      state_ = TcpState::kFinWait1;
      break;
    case TcpState::kCloseWait:
      fin_queued_ = true;
      state_ = TcpState::kLastAck;
      break;
    default: break;
  }
}

void TcpSocket::abort() {
  // A reset is owed only when the peer knows of the connection. Its numbers are taken here, before
  // enter_closed, because on_poll sends a pending reset even from CLOSED.
  if (synchronized() || state_ == TcpState::kSynReceived) {
    rst_due_ = true;
    rst_seq_ = snd_nxt_;
    rst_ack_ = rcv_nxt_;
  }
  enter_closed();
}

bool TcpSocket::synchronized() const {
  switch (state_) {
    case TcpState::kClosed:
    case TcpState::kListen:
    case TcpState::kSynSent:
    case TcpState::kSynReceived: return false;
    default: return true;
  }
}

bool TcpSocket::matches(const Segment& seg) const {
  // CLOSED and LISTEN never match, so the endpoints left over from an ended connection capture no
  // segments.
  if (state_ == TcpState::kClosed || state_ == TcpState::kListen) return false;
  return local_.addr == seg.dst && local_.port == seg.dport && remote_.addr == seg.src && remote_.port == seg.sport;
}

bool TcpSocket::listens_for(const Segment& seg) const {
  // A listen address of 0 takes any destination address.
  return state_ == TcpState::kListen && listen_.port == seg.dport && (listen_.addr == 0 || listen_.addr == seg.dst);
}

// Forgets the connection and listens again on the same endpoint, with the
// buffers emptied (a passive open that was reset).
void TcpSocket::back_to_listen() {
  // Assigning a newly built socket resets every field to its default. The ring storage is moved
  // over and emptied, so the buffers keep their memory.
  TcpSocket fresh(std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{});
  fresh.rx_ = std::move(rx_);
  fresh.tx_ = std::move(tx_);
  fresh.rx_.clear();
  fresh.tx_.clear();
  fresh.listen_ = listen_;
  fresh.state_ = TcpState::kListen;
  *this = std::move(fresh);
}

// Clearing the timers and owed segments makes next_poll return nothing. rst_due_ stays set, so a
// reset from abort() still goes out.
void TcpSocket::enter_closed() {
  state_ = TcpState::kClosed;
  rtx_at_.reset();
  persist_at_.reset();
  time_wait_at_.reset();
  probe_at_.reset();
  ack_due_ = synack_due_ = false;
  rtt_seq_.reset();
}

// Only the TIME-WAIT timer stays armed, for 60 s; the invariant check rejects any other timer in
// this state.
void TcpSocket::enter_time_wait(Instant now) {
  state_ = TcpState::kTimeWait;
  rtx_at_.reset();
  persist_at_.reset();
  probe_at_.reset();
  time_wait_at_ = now + TcpTiming::kTimeWait;
}

}  // namespace qf::tcpip
