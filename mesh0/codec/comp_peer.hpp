#pragma once
// The engine's per-peer side of compression: state and announce budget,
// the per-turn codec, and the send, receive and capability steps.
//
// The per-turn codec is built on first use whenever compression is on here,
// not only when some peer is already On: a peer that has agreed on our
// dictionary may compress towards us before our state for it says On (our
// copy of its capability was lost, or it answered our re-announcement with
// silence because its own state did not change). Without a codec every such
// packet would be dropped until the next session; with one it opens.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mesh0/codec/comp.hpp"
#include "mesh0/codec/comp_capability.hpp"

namespace qf::mesh0 {

inline constexpr std::uint8_t kCompressAnnounceBudget = 3;

inline constexpr std::string_view kNoCodecText =
    "收到压缩报文但本端没有可用字典,本会话已停用压缩(退回明文转发,不影响连通)";
inline constexpr std::string_view kTagMismatchText =
    "对端使用的压缩字典与本端不是同一份,本会话已停用压缩并已把新能力通告过去";

struct CompressPeerCounters {
  std::uint64_t tx_packets = 0;
  std::uint64_t tx_plain_bytes = 0;
  std::uint64_t tx_compressed_packets = 0;
  std::uint64_t tx_compressed_bytes = 0;       // plaintext bytes of compressed packets
  std::uint64_t tx_compressed_wire_bytes = 0;  // payload bytes of compressed packets
  std::uint64_t rx_decompressed = 0;
  std::uint64_t rx_decompress_errors = 0;  // bad format, zstd error, bomb, empty result
  std::uint64_t rx_tag_mismatch = 0;
  std::uint64_t rx_no_codec = 0;

  std::uint64_t saved_bytes() const;
  std::uint64_t saved_percent() const;
};

struct CompressPeer {
  CompressState state;  // Off(Disabled) until negotiated
  std::uint8_t announce_budget = 0;
  CompressPeerCounters counters;
};

// One engine turn's codec, built lazily from the set-up's record, and the
// peers that heard our capability in that turn (at most once each).
class TurnCodec {
 public:
  explicit TurnCodec(const CompressSetup& setup) : setup_(&setup) {}
  // The codec, or null when compression is off here or it cannot be built
  // (logged once per turn).
  SessionCodec* get();

  bool announced_to(std::int64_t node_id) const;
  void note_announced(std::int64_t node_id);

 private:
  const CompressSetup* setup_;
  std::optional<SessionCodec> codec_;
  bool tried_ = false;
  std::vector<std::int64_t> announced_;
};

// A session with the peer was established: Off(Disabled), counters from
// zero. True: send a capability now.
bool compress_peer_session_up(const CompressSetup& setup, CompressPeer& peer);

// The peer's relay route changed (relayed or not, or another relay): a peer
// not yet On owes three announcements again.
void compress_peer_route_changed(CompressPeer& peer);

// A capability arrived from the peer. True: answer with ours now.
bool compress_peer_capability(const CompressSetup& setup, CompressPeer& peer, std::int64_t node_id,
                              std::span<const std::uint8_t> body);

// A capability was sent successfully.
void compress_peer_announced(CompressPeer& peer);

// The payload to seal with flags 0x01, or nothing: send the packet plain.
std::optional<std::vector<std::uint8_t>> compress_peer_send(const CompressSetup& setup, TurnCodec& turn,
                                                            const CompressState& state,
                                                            std::span<const std::uint8_t> packet);
// Counts a packet that was sent: `payload_len` bytes of compressed payload,
// 0 when it went plain.
void compress_peer_count_sent(CompressPeer& peer, std::size_t plain_len, std::size_t payload_len);

// Why a compressed payload could not be opened.
enum class CompressOpenFault : std::uint8_t { None, NoCodec, Format, TagMismatch, Decompress };

struct CompressOpen {
  std::optional<std::vector<std::uint8_t>> plaintext;
  CompressOpenFault fault = CompressOpenFault::None;
  std::string error;  // Format and Decompress: the reason text
};

// Opens a compressed Data payload with the turn's codec; changes no state
// and logs nothing (the caller decides what a fault means for the peer).
CompressOpen compress_open(TurnCodec& turn, std::span<const std::uint8_t> payload, std::uint64_t bound);

struct CompressReceive {
  std::optional<std::vector<std::uint8_t>> plaintext;  // nothing: drop the packet
  bool announce_now = false;                           // send our capability at once
};

// A Data payload with flags 0x01 arrived from the peer.
CompressReceive compress_peer_receive(const CompressSetup& setup, TurnCodec& turn, CompressPeer& peer,
                                      std::int64_t node_id, std::span<const std::uint8_t> payload, std::uint64_t bound);

// Compression set-up reload: every peer goes back to Off(Disabled) with no
// announcements owed before the new set-up is built ...
void compress_peer_reload_begin(CompressPeer& peer);
// ... and afterwards owes three announcements when compression is on (the
// new set-up, or the kept one after a failed reload). True: announce now
// (only after a successful reload).
bool compress_peer_reload_end(const CompressSetup& setup, CompressPeer& peer, bool reloaded);

// The peer's compression keys of the status file.
void compress_peer_status(const CompressPeer& peer, nlohmann::json& entry);

}  // namespace qf::mesh0
