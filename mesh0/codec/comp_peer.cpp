/*
 * Per-peer compression bookkeeping around the shared CompressSetup. Session start, route changes,
 * capability arrival, successful announcements and reloads each adjust the peer's negotiated
 * CompressState and its announce_budget; their boolean results tell the caller to send a
 * capability at once. Each turn, TurnCodec builds at most one SessionCodec from the set-up's
 * record. compress_peer_send uses that codec to compress and pad outgoing packets. compress_open
 * and compress_peer_receive use it to check the length prefix and short tag and to decompress
 * incoming payloads, turning each fault into counters, logs and fallbacks.
 */
#include "mesh0/codec/comp_peer.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "mesh0/log.hpp"

namespace qf::mesh0 {
namespace {

// Turns compression off for the peer after a payload we cannot open.
bool fall_back_to_plain(const CompressSetup& setup, CompressPeer& peer) {
  // The state becomes Off(Mismatch) even when nothing will be announced. The budget is refilled to
  // 3 only when compression is on locally, and the result asks for an immediate announcement.
  peer.state = CompressState::off(CompressSkip::Kind::Mismatch);
  peer.announce_budget = 0;
  if (!setup.on()) return false;
  peer.announce_budget = kCompressAnnounceBudget;
  return true;
}

}  // namespace

std::uint64_t CompressPeerCounters::saved_bytes() const {
  // Saturates at zero when framing and padding made the payload larger than the plaintext.
  return tx_compressed_bytes > tx_compressed_wire_bytes ? tx_compressed_bytes - tx_compressed_wire_bytes : 0;
}

std::uint64_t CompressPeerCounters::saved_percent() const {
  // An integer percent rounded down: 1000 plaintext bytes sent as 300 payload bytes save 700,
  // which is 70.
  return tx_compressed_bytes == 0 ? 0 : saved_bytes() * 100 / tx_compressed_bytes;
}

SessionCodec* TurnCodec::get() {
  if (!setup_->on() || !setup_->record) return nullptr;
  // tried_ makes a failed build stick for the rest of the turn, so the build is attempted and the
  // warning logged once per turn rather than once per packet.
  if (!tried_) {
    tried_ = true;
    auto codec = session_codec_new(setup_->record);
    if (codec) {
      codec_ = std::move(*codec);
    } else {
      qf::log::warn(kCompLogTarget, fmt::format("压缩上下文创建失败,本轮按不压缩转发:{}", codec.error()));
    }
  }
  return codec_ ? &*codec_ : nullptr;
}

bool TurnCodec::announced_to(std::int64_t node_id) const {
  return std::find(announced_.begin(), announced_.end(), node_id) != announced_.end();
}

void TurnCodec::note_announced(std::int64_t node_id) {
  if (!announced_to(node_id)) announced_.push_back(node_id);
}

bool compress_peer_session_up(const CompressSetup& setup, CompressPeer& peer) {
  peer.state = CompressState::off();
  // The counters reset together with the state; three announcements are owed only when compression
  // is on here.
  peer.announce_budget = setup.on() ? kCompressAnnounceBudget : 0;
  peer.counters = {};
  return setup.on();
}

void compress_peer_route_changed(CompressPeer& peer) {
  if (!peer.state.on) peer.announce_budget = kCompressAnnounceBudget;
}

bool compress_peer_capability(const CompressSetup& setup, CompressPeer& peer, std::int64_t node_id,
                              std::span<const std::uint8_t> body) {
  CompressState next = compress_negotiate(setup, body);
  // An unchanged result clears the budget and sends no answer. This is what stops two peers whose
  // states already agree from answering each other endlessly.
  if (next == peer.state) {
    peer.announce_budget = 0;
    return false;
  }
  qf::log::info(kCompLogTarget, "mesh0 压缩协商完成", {{"node_id", node_id}, {"compress", compress_state_text(next)}});
  peer.state = std::move(next);
  // The new state is kept even when compression is off locally, but then nothing is announced.
  if (!setup.on()) return false;
  peer.announce_budget = kCompressAnnounceBudget;
  return true;
}

void compress_peer_announced(CompressPeer& peer) {
  if (peer.announce_budget > 0) --peer.announce_budget;
}

std::optional<std::vector<std::uint8_t>> compress_peer_send(const CompressSetup& setup, TurnCodec& turn,
                                                            const CompressState& state,
                                                            std::span<const std::uint8_t> packet) {
  // The checks run in this order: negotiated and local mode, then the lazily built codec, then the
  // entropy check. A true result from the entropy check means the packet goes plain.
  if (!state.on || !setup.on()) return std::nullopt;
  SessionCodec* codec = turn.get();
  if (codec == nullptr || compress_entropy_check(setup, packet)) return std::nullopt;
  auto segment = compress_payload(*codec, packet);
  if (!segment) return std::nullopt;
  return compress_frame_pad(*segment, packet.size(), setup.pad_bucket);
}

void compress_peer_count_sent(CompressPeer& peer, std::size_t plain_len, std::size_t payload_len) {
  auto& c = peer.counters;
  ++c.tx_packets;
  c.tx_plain_bytes += plain_len;
  // A zero payload length marks a plain send, so it is counted only in the totals.
  if (payload_len == 0) return;
  ++c.tx_compressed_packets;
  c.tx_compressed_bytes += plain_len;
  c.tx_compressed_wire_bytes += payload_len;
}

CompressOpen compress_open(TurnCodec& turn, std::span<const std::uint8_t> payload, std::uint64_t bound) {
  using F = CompressOpenFault;
  CompressOpen out;
  SessionCodec* codec = turn.get();
  if (codec == nullptr) {
    out.fault = F::NoCodec;
    return out;
  }
  const std::size_t m = payload.size();
  if (m < kSegmentPrefixBytes) {
    out.fault = F::Format;
    out.error = fmt::format("压缩包载荷只有 {} 字节,连 {} 字节长度前缀都装不下,已丢弃", m, kSegmentPrefixBytes);
    return out;
  }
  // The segment length is big-endian in the first two bytes: 0x01 0x2C means 300, which needs at
  // least 300 bytes plus the prefix. Bytes after the segment are ignored.
  const std::size_t len = std::size_t(payload[0]) << 8 | payload[1];
  if (len + kSegmentPrefixBytes > m) {
    out.fault = F::Format;
    out.error =
        fmt::format("压缩段声称 {} 字节,但载荷只有 {} 字节(含 {} 字节前缀),已丢弃", len, m, kSegmentPrefixBytes);
    return out;
  }
  const auto segment = payload.subspan(kSegmentPrefixBytes, len);
  // A segment no longer than the short tag, or one that starts with different bytes, is treated as
  // a tag mismatch, not a format error. The receiver then falls back and re-announces instead of
  // only dropping the packet.
  if (len <= kShortTagBytes || std::memcmp(segment.data(), &codec->short_tag, kShortTagBytes) != 0) {
    out.fault = F::TagMismatch;
    return out;
  }
  auto plain = decompress_with_tag(*codec, segment, bound);
  if (!plain) {
    out.fault = F::Decompress;
    out.error = std::move(plain.error());
    return out;
  }
  out.plaintext = std::move(*plain);
  return out;
}

CompressReceive compress_peer_receive(const CompressSetup& setup, TurnCodec& turn, CompressPeer& peer,
                                      std::int64_t node_id, std::span<const std::uint8_t> payload,
                                      std::uint64_t bound) {
  using F = CompressOpenFault;
  CompressOpen opened = compress_open(turn, payload, bound);
  CompressReceive out;
  switch (opened.fault) {
    case F::None:
      // Nothing to deliver: an empty packet must not reach the adapter.
      if (!opened.plaintext || opened.plaintext->empty()) {
        // A successful open that yields no bytes is counted as a decompress error.
        ++peer.counters.rx_decompress_errors;
        qf::log::debug(kCompLogTarget, "解压结果为空,丢弃该包", {{"node_id", node_id}});
        break;
      }
      ++peer.counters.rx_decompressed;
      out.plaintext = std::move(opened.plaintext);
      break;
    case F::NoCodec:
      ++peer.counters.rx_no_codec;
      out.announce_now = fall_back_to_plain(setup, peer);
      qf::log::warn(kCompLogTarget, kNoCodecText, {{"node_id", node_id}});
      break;
    case F::TagMismatch:
      ++peer.counters.rx_tag_mismatch;
      out.announce_now = fall_back_to_plain(setup, peer);
      qf::log::warn(kCompLogTarget, kTagMismatchText, {{"node_id", node_id}});
      break;
    case F::Format:
      // Format and decompress faults only count and log at debug level; the peer's state and
      // budget are left unchanged.
      ++peer.counters.rx_decompress_errors;
      qf::log::debug(kCompLogTarget, fmt::format("压缩报文格式错误:{}", opened.error), {{"node_id", node_id}});
      break;
    case F::Decompress:
      ++peer.counters.rx_decompress_errors;
      qf::log::debug(kCompLogTarget, fmt::format("解压失败,丢弃该包:{}", opened.error), {{"node_id", node_id}});
      break;
  }
  return out;
}

void compress_peer_reload_begin(CompressPeer& peer) {
  peer.state = CompressState::off();
  peer.announce_budget = 0;
}

bool compress_peer_reload_end(const CompressSetup& setup, CompressPeer& peer, bool reloaded) {
  // After a failed reload the kept set-up still earns a budget, but only a successful reload asks
  // for an immediate announcement.
  peer.announce_budget = setup.on() ? kCompressAnnounceBudget : 0;
  return reloaded && setup.on();
}

void compress_peer_status(const CompressPeer& peer, nlohmann::json& entry) {
  entry["compress_on"] = peer.state.on;
  entry["compress_state"] = compress_state_text(peer.state);
  entry["tx_compressed"] = peer.counters.tx_compressed_packets;
  entry["rx_compressed"] = peer.counters.rx_decompressed;
  entry["tx_saved_bytes"] = peer.counters.saved_bytes();
  entry["tx_saved_pct"] = peer.counters.saved_percent();
}

}  // namespace qf::mesh0
