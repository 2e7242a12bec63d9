// Timers and what a socket sends.
#include "client/tcpip/tcp_socket.hpp"

#include <algorithm>

namespace qf::tcpip {

void TcpSocket::on_poll(TcpContext& ctx) {
  if (rst_due_) {
    rst_due_ = false;
    SegmentOut r{local_.addr, remote_.addr, local_.port, remote_.port, rst_seq_,
                 rst_ack_,    kRst | kAck,  0,           std::nullopt};
    ctx.sink.send(r, {}, {});
  }
  if (state_ == TcpState::kClosed || state_ == TcpState::kListen) return;
  if (time_wait_at_ && ctx.now >= *time_wait_at_) return enter_closed();
  if (rtx_at_ && ctx.now >= *rtx_at_) on_rto(ctx);
  if (state_ == TcpState::kClosed) return;
  if (persist_at_ && ctx.now >= *persist_at_) on_persist(ctx);
  if (probe_at_ && ctx.now >= *probe_at_) on_tail_probe(ctx);

  if (state_ == TcpState::kSynReceived) {
    if (synack_due_) {
      synack_due_ = false;
      send_flags(kSyn | kAck, iss_, ctx, true);
      if (!rtx_at_) rtx_at_ = ctx.now + rto_;
    }
    return;
  }
  send_new_data(ctx);
  // A window that grew enough since the last advertisement is announced
  // (receiver side of silly-window avoidance, RFC 1122 4.2.3.3).
  std::uint32_t edge = rcv_nxt_ + window_to_advertise();
  std::uint32_t grow = static_cast<std::uint32_t>(std::min<std::size_t>(rx_.capacity() / 2, smss_));
  if (seq_gt(edge, rcv_adv_) && edge - rcv_adv_ >= std::max<std::uint32_t>(grow, 1)) ack_due_ = true;
  if (ack_due_) send_ack(ctx);
}

std::optional<Instant> TcpSocket::next_poll(Instant now) const {
  if (rst_due_) return now;
  if (state_ == TcpState::kClosed || state_ == TcpState::kListen) return std::nullopt;
  if (ack_due_ || synack_due_) return now;
  if (synchronized()) {
    if (has_unsent() && usable_window() > 0) return now;
    std::uint32_t edge = rcv_nxt_ + window_to_advertise();
    std::uint32_t grow = static_cast<std::uint32_t>(std::min<std::size_t>(rx_.capacity() / 2, smss_));
    if (seq_gt(edge, rcv_adv_) && edge - rcv_adv_ >= std::max<std::uint32_t>(grow, 1)) return now;
  }
  std::optional<Instant> at;
  for (const auto& t : {rtx_at_, persist_at_, time_wait_at_, probe_at_}) {
    if (t && (!at || *t < *at)) at = t;
  }
  return at;
}

std::uint16_t TcpSocket::window_to_advertise() const {
  return static_cast<std::uint16_t>(std::min<std::size_t>(rx_.free(), 0xFFFF));
}

// A segment of this connection with the current window, and the blocks
// received ahead when the peer takes them: the latest first, then the rest
// in order (RFC 2018).
SegmentOut TcpSocket::segment(std::uint8_t flags, std::uint32_t seq) {
  SegmentOut s{local_.addr, remote_.addr, local_.port,           remote_.port, seq,
               rcv_nxt_,    flags,        window_to_advertise(), std::nullopt};
  if (seq_gt(rcv_nxt_ + s.window, rcv_adv_)) rcv_adv_ = rcv_nxt_ + s.window;
  if (flags & kAck) ack_due_ = false;
  if (sack_ok_ && (flags & kAck) && !(flags & kSyn)) {
    for (std::size_t pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < gap_count_ && s.sack_count < 3; ++i) {
        bool latest = gaps_[i].start == last_block_;
        if (latest != (pass == 0)) continue;
        s.sack[s.sack_count][0] = gaps_[i].start;
        s.sack[s.sack_count][1] = gaps_[i].end;
        ++s.sack_count;
      }
    }
  }
  return s;
}

void TcpSocket::send_flags(std::uint8_t flags, std::uint32_t seq, TcpContext& ctx, bool with_mss) {
  SegmentOut s = segment(flags, seq);
  if (with_mss) {
    s.mss = ctx.local_mss;
    s.sack_permitted = sack_ok_;
  }
  ctx.sink.send(s, {}, {});
}

// Bytes in flight may grow to the smaller of the peer's window and the
// congestion window; the first two duplicate ACKs each let one more segment
// out (limited transmit, RFC 3042), so a small window still earns the
// duplicates of a fast retransmit.
std::size_t TcpSocket::usable_window() const {
  std::uint32_t extra = in_recovery_ ? 0 : static_cast<std::uint32_t>(std::min(dup_acks_, 2)) * smss_;
  std::uint32_t wnd = std::min(snd_wnd_, cwnd_ + extra);
  std::uint32_t flight = snd_nxt_ - snd_una_;
  return wnd > flight ? wnd - flight : 0;
}

bool TcpSocket::has_unsent() const {
  if (seq_lt(snd_nxt_, data_end())) return true;
  return fin_queued_ && snd_nxt_ == data_end() && state_ != TcpState::kSynReceived;
}

std::uint32_t TcpSocket::send_data_at(std::uint32_t seq, std::size_t limit, TcpContext& ctx) {
  std::size_t offset = seq - tx_seq_;
  std::size_t avail = tx_.size() > offset ? tx_.size() - offset : 0;
  SegmentOut s = segment(kAck, seq);
  // The MSS counts no options: SACK blocks take their room from the data.
  std::size_t options = packet_length(s, 0) - kIpHeader - kTcpHeader;
  std::size_t n = std::min({avail, limit, std::size_t{smss_} - std::min<std::size_t>(options, smss_ / 2)});
  bool fin = fin_queued_ && seq + n == data_end();
  if (n == 0 && !fin) return 0;
  auto [a, b] = tx_.view(offset, n);
  s.flags = kAck | (fin ? kFin : 0) | (n > 0 && offset + n == tx_.size() ? kPsh : 0);
  ctx.sink.send(s, a, b);
  std::uint32_t used = static_cast<std::uint32_t>(n) + (fin ? 1 : 0);
  if (seq_gt(seq + used, snd_max_)) snd_max_ = seq + used;
  if (!rtx_at_) rtx_at_ = ctx.now + rto_;
  return used;
}

void TcpSocket::send_new_data(TcpContext& ctx) {
  while (has_unsent()) {
    std::size_t usable = usable_window();
    bool only_fin = snd_nxt_ == data_end();
    if (usable == 0 && !(only_fin && snd_wnd_ > 0)) break;
    bool fresh = seq_ge(snd_nxt_, snd_max_);
    std::uint32_t used = send_data_at(snd_nxt_, std::max<std::size_t>(usable, 0), ctx);
    if (used == 0) break;
    if (fresh && !rtt_seq_) {
      rtt_seq_ = snd_nxt_;
      rtt_start_ = ctx.now;
    }
    snd_nxt_ += used;
    if (fresh) arm_tail_probe(ctx.now);
  }
  // A closed window with data waiting and nothing in flight: probe it.
  if (snd_wnd_ == 0 && has_unsent() && snd_una_ == snd_max_ && !persist_at_) {
    if (persist_backoff_ == Duration{0}) persist_backoff_ = std::max(rto_, TcpTiming::kRtoMin);
    persist_at_ = ctx.now + persist_backoff_;
  }
}

// A loss at the tail of a flight earns no duplicate ACKs and would wait for
// the retransmission timeout: after about two round trips without an ACK the
// last segment is sent again (a tail loss probe, after RFC 8985), once per
// flight, and the window is halved as for a fast retransmit.
void TcpSocket::arm_tail_probe(Instant now) {
  probe_at_.reset();
  if (in_recovery_ || !srtt_ || snd_una_ == snd_max_) return;
  Duration pto = std::max<Duration>(*srtt_ * 2, std::chrono::milliseconds(10));
  if (snd_max_ - snd_una_ <= smss_) pto += std::chrono::milliseconds(40);  // the peer may delay a lone ACK
  if (rtx_at_ && now + pto >= *rtx_at_) return;
  probe_at_ = now + pto;
}

void TcpSocket::on_tail_probe(TcpContext& ctx) {
  probe_at_.reset();
  if (in_recovery_ || snd_una_ == snd_max_) return;
  std::uint32_t flight = snd_max_ - snd_una_;
  std::uint32_t last = snd_max_ - std::min<std::uint32_t>(flight, smss_);
  ssthresh_ = std::max<std::uint32_t>(flight / 2, 2u * smss_);
  cwnd_ = ssthresh_;
  rtt_seq_.reset();
  send_data_at(last, smss_, ctx);
}

void TcpSocket::on_rto(TcpContext& ctx) {
  int limit = state_ == TcpState::kSynReceived ? TcpTiming::kMaxSynAckRetries : TcpTiming::kMaxRetries;
  if (retries_ >= limit) {  // the peer is gone: give up with a reset
    rst_seq_ = snd_nxt_;
    rst_ack_ = rcv_nxt_;
    enter_closed();
    SegmentOut r{local_.addr, remote_.addr, local_.port, remote_.port, rst_seq_,
                 rst_ack_,    kRst | kAck,  0,           std::nullopt};
    ctx.sink.send(r, {}, {});
    return;
  }
  ++retries_;
  probe_at_.reset();
  rto_ = std::min(rto_ * 2, TcpTiming::kRtoMax);
  rtx_at_ = ctx.now + rto_;
  rtt_seq_.reset();
  if (state_ == TcpState::kSynReceived) {
    synack_due_ = true;
    return;
  }
  std::uint32_t flight = snd_max_ - snd_una_;
  ssthresh_ = std::max<std::uint32_t>(flight / 2, 2u * smss_);
  cwnd_ = smss_;
  dup_acks_ = 0;
  in_recovery_ = false;
  recover_ = snd_max_;
  snd_nxt_ = snd_una_;  // go back and send from the first unacknowledged byte
  if (snd_wnd_ == 0) {  // the peer shrank its window to nothing: retransmit regardless
    send_data_at(snd_una_, smss_, ctx);
    snd_nxt_ = snd_max_;
  }
}

// A probe of a closed window: an old sequence number, which the peer answers
// with an ACK that carries its window.
void TcpSocket::on_persist(TcpContext& ctx) {
  persist_at_.reset();
  if (snd_wnd_ != 0 || !has_unsent()) return;
  send_flags(kAck, snd_una_ - 1, ctx);
  persist_backoff_ = std::min(persist_backoff_ * 2, std::chrono::duration_cast<Duration>(TcpTiming::kPersistMax));
  persist_at_ = ctx.now + persist_backoff_;
}

void TcpSocket::take_rtt_sample(Duration r) {
  if (!srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    Duration diff = *srtt_ > r ? *srtt_ - r : r - *srtt_;
    rttvar_ = (rttvar_ * 3 + diff) / 4;
    srtt_ = (*srtt_ * 7 + r) / 8;
  }
  Duration var = std::max<Duration>(rttvar_ * 4, std::chrono::milliseconds(1));
  rto_ = std::clamp<Duration>(*srtt_ + var, TcpTiming::kRtoMin, TcpTiming::kRtoMax);
}

}  // namespace qf::tcpip
