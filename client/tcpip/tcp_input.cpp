// Segment arrival (RFC 9293 section 3.10.7, with the reset and SYN checks
// of RFC 5961).
#include "client/tcpip/tcp_socket.hpp"

#include <algorithm>

namespace qf::tcpip {

void TcpSocket::on_segment(const Segment& seg, TcpContext& ctx) {
  if (state_ == TcpState::kClosed) return;
  if (state_ == TcpState::kListen) return on_listen(seg, ctx);

  // A retransmitted SYN in SYN-RECEIVED: the SYN-ACK was lost.
  if (state_ == TcpState::kSynReceived && seg.has(kSyn) && !seg.has(kAck) && !seg.has(kRst) && seg.seq == irs_) {
    synack_due_ = true;
    return;
  }
  if (!acceptable(seg)) {
    if (!seg.has(kRst)) send_ack(ctx);
    return;
  }
  if (seg.has(kRst)) {
    if (seg.seq != rcv_nxt_) {  // in the window but not exact: challenge
      send_ack(ctx);
      return;
    }
    if (state_ == TcpState::kSynReceived) return back_to_listen();
    return enter_closed();
  }
  if (seg.has(kSyn)) {
    if (state_ == TcpState::kSynReceived) return back_to_listen();
    send_ack(ctx);  // challenge ACK; the segment goes no further
    return;
  }
  if (!seg.has(kAck)) return;
  if (!on_ack(seg, ctx)) return;
  on_text(seg, ctx);
}

void TcpSocket::on_listen(const Segment& seg, TcpContext& ctx) {
  if (seg.has(kRst)) return;
  if (seg.has(kAck)) {
    SegmentOut r{seg.dst, seg.src, seg.dport, seg.sport, seg.ack, 0, kRst, 0, std::nullopt};
    ctx.sink.send(r, {}, {});
    return;
  }
  if (!seg.has(kSyn)) return;
  local_ = {seg.dst, seg.dport};
  remote_ = {seg.src, seg.sport};
  irs_ = seg.seq;
  rcv_nxt_ = seg.seq + 1;
  rcv_adv_ = rcv_nxt_;
  iss_ = ctx.isn(ctx.isn_owner, local_, remote_, ctx.now);
  recover_ = sack_high_ = iss_;
  snd_una_ = iss_;
  snd_nxt_ = snd_max_ = iss_ + 1;
  tx_seq_ = iss_ + 1;
  snd_wnd_ = max_snd_wnd_ = seg.window;
  snd_wl1_ = seg.seq;
  snd_wl2_ = iss_;
  sack_ok_ = seg.sack_permitted;
  std::uint16_t peer = seg.mss.value_or(kDefaultMss);
  smss_ = std::clamp<std::uint16_t>(peer, kMinMss, std::max(kMinMss, ctx.local_mss));
  cwnd_ = (smss_ > 2190 ? 2u : smss_ > 1095 ? 3u : 4u) * smss_;  // RFC 5681's initial window
  ssthresh_ = 0x7FFFFFFF;
  state_ = TcpState::kSynReceived;
  synack_due_ = true;
  retries_ = 0;
  rto_ = TcpTiming::kRtoInitial;
  rtx_at_ = ctx.now + rto_;
}

// RFC 9293's four cases, with the window we advertise (our free receive
// space, which never shrinks). A zero
// window still takes a segment at exactly RCV.NXT so its ACK and reset bits
// are read (its data is dropped later).
bool TcpSocket::acceptable(const Segment& seg) const {
  std::uint32_t wnd = window_to_advertise();
  std::uint32_t len = seg.seq_len();
  if (len == 0 || wnd == 0) {
    if (wnd == 0) return seg.seq == rcv_nxt_;
    return seq_le(rcv_nxt_, seg.seq) && seq_lt(seg.seq, rcv_nxt_ + wnd);
  }
  bool first_in = seq_le(rcv_nxt_, seg.seq) && seq_lt(seg.seq, rcv_nxt_ + wnd);
  std::uint32_t last = seg.seq + len - 1;
  bool last_in = seq_le(rcv_nxt_, last) && seq_lt(last, rcv_nxt_ + wnd);
  return first_in || last_in;
}

// The ACK field; false when the segment goes no further.
bool TcpSocket::on_ack(const Segment& seg, TcpContext& ctx) {
  if (state_ == TcpState::kSynReceived) {
    if (!(seq_lt(snd_una_, seg.ack) && seq_le(seg.ack, snd_max_))) {
      SegmentOut r{local_.addr, remote_.addr, local_.port, remote_.port, seg.ack, 0, kRst, 0, std::nullopt};
      ctx.sink.send(r, {}, {});
      return false;
    }
    snd_una_ = iss_ + 1;
    snd_wnd_ = max_snd_wnd_ = seg.window;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    rtx_at_.reset();
    retries_ = 0;
    synack_due_ = false;
    state_ = fin_queued_ ? TcpState::kFinWait1 : TcpState::kEstablished;
  }
  if (seq_gt(seg.ack, snd_max_)) {  // acknowledges what was never sent
    send_ack(ctx);
    return false;
  }
  if (seq_lt(seg.ack, snd_una_ - max_snd_wnd_)) {  // too old to be real (RFC 5961)
    send_ack(ctx);
    return false;
  }
  bool window_changed = false;
  if (seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, seg.ack))) {
    window_changed = snd_wnd_ != seg.window;
    snd_wnd_ = seg.window;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    if (snd_wnd_ > 0) {
      persist_at_.reset();
      persist_backoff_ = Duration{0};
    } else {
      retries_ = 0;  // a peer that answers with a closed window is alive: probing goes on
    }
  }
  if (seq_gt(seg.ack, snd_una_)) {
    on_new_ack(seg.ack, ctx);
  } else if (seg.ack == snd_una_ && seq_gt(snd_max_, snd_una_)) {
    // A duplicate: a pure ACK that changes nothing (RFC 5681), or any
    // segment whose SACK blocks report data received beyond what was
    // reported before (RFC 6675): with data flowing both ways the peer's
    // duplicates ride on its data.
    bool pure = seg.payload.empty() && !seg.has(kFin) && !window_changed;
    bool sacks_more = seg.sack_high && seq_gt(*seg.sack_high, sack_high_) && seq_le(*seg.sack_high, snd_max_);
    if (sacks_more) sack_high_ = *seg.sack_high;
    if (sacks_more || (pure && !seg.sack_high)) on_dup_ack(ctx);
  }

  switch (state_) {
    case TcpState::kFinWait1:
      if (fin_acked()) state_ = TcpState::kFinWait2;
      break;
    case TcpState::kClosing:
      if (fin_acked()) enter_time_wait(ctx.now);
      break;
    case TcpState::kLastAck:
      if (fin_acked()) {
        enter_closed();
        return false;
      }
      break;
    case TcpState::kTimeWait:
      if (seg.has(kFin)) {  // the peer sent its FIN again: our ACK was lost
        send_ack(ctx);
        time_wait_at_ = ctx.now + TcpTiming::kTimeWait;
      }
      return false;
    default: break;
  }
  return true;
}

void TcpSocket::on_new_ack(std::uint32_t ack, TcpContext& ctx) {
  std::uint32_t acked = ack - snd_una_;
  std::uint32_t flight = snd_max_ - snd_una_;
  std::uint32_t data_acked = seq_lt(data_end(), ack) ? data_end() - tx_seq_ : ack - tx_seq_;
  tx_.consume(data_acked);
  tx_seq_ += data_acked;
  snd_una_ = ack;
  if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
  if (seq_lt(sack_high_, snd_una_)) sack_high_ = snd_una_;
  retries_ = 0;

  if (rtt_seq_ && seq_lt(*rtt_seq_, ack)) {
    take_rtt_sample(std::chrono::duration_cast<Duration>(ctx.now - rtt_start_));
    rtt_seq_.reset();
  }

  if (in_recovery_) {
    if (seq_ge(ack, recover_)) {  // full acknowledgement: recovery ends
      cwnd_ = std::min(ssthresh_, std::max(flight - acked, 0u) + smss_);
      in_recovery_ = false;
    } else {  // partial: the next hole is lost too
      send_data_at(snd_una_, smss_, ctx);
      cwnd_ = cwnd_ > acked ? cwnd_ - acked : 0;
      cwnd_ += smss_;
    }
  } else if (cwnd_ < ssthresh_) {
    cwnd_ += std::min<std::uint32_t>(acked, smss_);
  } else {
    cwnd_ += std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{smss_} * smss_ / cwnd_));
  }
  cwnd_ = std::min<std::uint32_t>(cwnd_, 1u << 24);
  dup_acks_ = in_recovery_ ? dup_acks_ : 0;

  if (snd_una_ == snd_max_) {
    rtx_at_.reset();
    probe_at_.reset();
  } else {
    rtx_at_ = ctx.now + rto_;
    arm_tail_probe(ctx.now);
  }
}

void TcpSocket::on_dup_ack(TcpContext& ctx) {
  ++dup_acks_;
  if (in_recovery_) {
    cwnd_ += smss_;  // a segment has left the network
    return;
  }
  // Three duplicates start a fast retransmit; fewer when fewer than four
  // segments are out and nothing new waits (early retransmit, RFC 5827).
  std::uint32_t flight = snd_max_ - snd_una_;
  int segments = static_cast<int>((flight + smss_ - 1) / smss_);
  int threshold = (segments < 4 && !has_unsent()) ? std::max(segments - 1, 1) : 3;
  // Only once everything sent before the last recovery or timeout is
  // acknowledged (RFC 6582), so stale duplicates start no second recovery.
  if (dup_acks_ < threshold || seq_lt(snd_una_, recover_)) return;
  ssthresh_ = std::max<std::uint32_t>(flight / 2, 2u * smss_);
  recover_ = snd_max_;
  in_recovery_ = true;
  rtt_seq_.reset();
  send_data_at(snd_una_, smss_, ctx);
  cwnd_ = ssthresh_ + static_cast<std::uint32_t>(dup_acks_) * smss_;
}

void TcpSocket::on_text(const Segment& seg, TcpContext& ctx) {
  bool takes_data = state_ == TcpState::kEstablished || state_ == TcpState::kFinWait1 || state_ == TcpState::kFinWait2;
  if (!takes_data) return;
  std::uint32_t seq = seg.seq;
  auto data = seg.payload;
  bool had_gaps = gap_count_ > 0;
  // Trim what came before RCV.NXT and what lies beyond the window.
  if (seq_lt(seq, rcv_nxt_)) {
    std::uint32_t skip = std::min<std::uint32_t>(rcv_nxt_ - seq, static_cast<std::uint32_t>(data.size()));
    data = data.subspan(skip);
    seq += skip;
  }
  std::uint32_t offset = seq - rcv_nxt_;
  std::size_t room = rx_.free() > offset ? rx_.free() - offset : 0;
  bool trimmed = data.size() > room;
  if (trimmed) data = data.first(room);
  bool fin = seg.has(kFin) && !trimmed;
  std::uint32_t fin_at = seg.seq + static_cast<std::uint32_t>(seg.payload.size());

  if (!data.empty()) {
    if (offset == 0) {
      rx_.push(data);
      rcv_nxt_ += static_cast<std::uint32_t>(data.size());
      take_in_order_gaps();
    } else {
      store_out_of_order(offset, data);
    }
  }
  if (fin) fin_seq_ = fin_at;
  if (fin_seq_ && *fin_seq_ == rcv_nxt_) on_fin_reached(ctx);

  bool out_of_order = offset != 0 || had_gaps || trimmed || (fin_seq_ && *fin_seq_ != rcv_nxt_);
  if (out_of_order) {
    send_ack(ctx);  // duplicate ACKs drive the peer's fast retransmit
  } else if (!seg.payload.empty() || seg.has(kFin)) {
    ack_due_ = true;
  }
}

void TcpSocket::store_out_of_order(std::uint32_t offset, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  rx_.write_ahead(offset, data);
  std::uint32_t lo = rcv_nxt_ + offset, hi = lo + static_cast<std::uint32_t>(data.size());
  // Merge with every block it touches; blocks stay sorted by sequence.
  std::size_t w = 0;
  for (std::size_t i = 0; i < gap_count_; ++i) {
    Gap g = gaps_[i];
    if (seq_lt(g.end, lo) || seq_lt(hi, g.start)) {
      gaps_[w++] = g;
    } else {
      if (seq_lt(g.start, lo)) lo = g.start;
      if (seq_gt(g.end, hi)) hi = g.end;
    }
  }
  gap_count_ = w;
  if (gap_count_ == kMaxGaps) return;  // too scattered: the peer sends it again
  std::size_t at = 0;
  while (at < gap_count_ && seq_lt(gaps_[at].start, lo)) ++at;
  std::copy_backward(gaps_ + at, gaps_ + gap_count_, gaps_ + gap_count_ + 1);
  gaps_[at] = {lo, hi};
  ++gap_count_;
  last_block_ = lo;
}

// After in-order data moved RCV.NXT on: stores every block it now reaches
// (their bytes were written ahead in place).
void TcpSocket::take_in_order_gaps() {
  std::size_t used = 0;
  while (used < gap_count_ && seq_le(gaps_[used].start, rcv_nxt_)) {
    const Gap& g = gaps_[used++];
    if (seq_gt(g.end, rcv_nxt_)) {
      std::uint32_t n = g.end - rcv_nxt_;
      rx_.commit(n);
      rcv_nxt_ += n;
    }
  }
  std::copy(gaps_ + used, gaps_ + gap_count_, gaps_);
  gap_count_ -= used;
}

void TcpSocket::on_fin_reached(TcpContext& ctx) {
  rcv_nxt_ += 1;
  fin_seq_.reset();
  switch (state_) {
    case TcpState::kSynReceived:
    case TcpState::kEstablished: state_ = TcpState::kCloseWait; break;
    case TcpState::kFinWait1:
      if (fin_acked()) {
        enter_time_wait(ctx.now);
      } else {
        state_ = TcpState::kClosing;
      }
      break;
    case TcpState::kFinWait2: enter_time_wait(ctx.now); break;
    default: break;
  }
}

}  // namespace qf::tcpip
