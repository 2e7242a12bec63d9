// The consistency rules of a socket, checked from outside by tests and the
// fuzz target of packet input.
#include "client/tcpip/tcp_socket.hpp"

namespace qf::tcpip {

// Checks the rules in a fixed order and returns the first one that fails, so a socket breaking
// several reports only the earliest. CLOSED and LISTEN stop after the timer and buffer checks,
// because their sequence variables carry no connection.
std::optional<std::string_view> TcpSocket::invariant_broken() const {
  if (state_ == TcpState::kClosed || state_ == TcpState::kListen) {
    if (rtx_at_ || persist_at_ || time_wait_at_ || probe_at_) return "a timer armed without a connection";
    if (state_ == TcpState::kListen && (!rx_.empty() || !tx_.empty())) return "a listening socket holds data";
    return std::nullopt;
  }
  if (smss_ < kMinMss) return "send MSS below the minimum";
  if (rto_ < TcpTiming::kRtoMin || rto_ > TcpTiming::kRtoMax) return "retransmission timeout out of bounds";
  if (gap_count_ > kMaxGaps) return "too many blocks held ahead";
  // Blocks must be ascending, each starting strictly after the previous end, the first strictly
  // after RCV.NXT. With RCV.NXT 100, [110,120) then [130,140) passes, but [120,130) after
  // [110,120) fails as touching.
  std::uint32_t prev_end = rcv_nxt_;
  for (std::size_t i = 0; i < gap_count_; ++i) {
    const Gap& g = gaps_[i];
    if (!seq_lt(g.start, g.end)) return "an empty or reversed block held ahead";
    if (!seq_lt(prev_end, g.start)) return "blocks held ahead overlap, touch or reach RCV.NXT";
    // The distance from RCV.NXT to a block's end must fit the ring's free space, so the block
    // still has room once the hole before it fills.
    if (g.end - rcv_nxt_ > rx_.free()) return "a block held ahead beyond the free receive space";
    prev_end = g.end;
  }
  // rcv_adv_ is the furthest right edge announced; an edge the free space allows now that lies
  // before it means the peer was promised room that is gone.
  if (seq_gt(rcv_adv_, rcv_nxt_ + window_to_advertise())) return "the advertised window shrank";
  if (state_ == TcpState::kSynReceived) {
    // Here only the SYN-ACK holds sequence space: nothing acknowledged, one number sent, and the
    // send buffer starting right after it.
    if (snd_una_ != iss_ || snd_nxt_ != iss_ + 1 || tx_seq_ != iss_ + 1) return "SYN-RECEIVED sequence variables";
    return std::nullopt;
  }
  if (!seq_le(snd_una_, snd_nxt_) || !seq_le(snd_nxt_, snd_max_)) return "SND.UNA <= SND.NXT <= SND.MAX broken";
  const std::uint32_t fin_end = data_end() + (fin_queued_ ? 1 : 0);
  if (seq_gt(snd_max_, fin_end)) return "sent beyond the buffered data and FIN";
  // The buffer's first byte must sit at SND.UNA; once data and FIN are both acknowledged, SND.UNA
  // lies one past the empty buffer's start.
  const bool all_data_acked = snd_una_ == tx_seq_ || (fin_queued_ && tx_.empty() && snd_una_ == tx_seq_ + 1);
  if (!all_data_acked) return "the send buffer does not start at SND.UNA";
  const bool in_flight = snd_una_ != snd_max_;
  if (rtx_at_ && !in_flight) return "the retransmission timer armed with nothing in flight";
  if (probe_at_ && !in_flight) return "a tail probe armed with nothing in flight";
  if (state_ == TcpState::kTimeWait && !time_wait_at_) return "TIME-WAIT without its timer";
  if (state_ != TcpState::kTimeWait && time_wait_at_) return "a TIME-WAIT timer outside TIME-WAIT";
  return std::nullopt;
}

}  // namespace qf::tcpip
