#pragma once
// The engine's side of payload compression: the set-up it runs with, its
// status text and the dictionary learner.
//
// A failed set-up (mode 255) is logged at start and the engine then runs
// with compression off everywhere; it never keeps mode 255.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mesh0/compress/learn.hpp"
#include "mesh0/config/node_config.hpp"
#include "mesh0/codec/comp.hpp"
#include "mesh0/codec/comp_capability.hpp"
#include "mesh0/codec/comp_peer.hpp"

namespace qf::mesh0 {

inline constexpr std::string_view kCompressMismatchText = "两端压缩档位/字典版本不一致,本次会话降级为不压缩";

struct EngineCompression {
  Compress cfg;                 // the [compress] table the set-up came from
  CompressSetup setup;          // mode 1 on or 2 off
  std::string text = "未启用";  // the summary shown in the status file
  std::filesystem::path cache_dir;
  std::optional<Learner> learner;

  bool on() const { return setup.on(); }
};

// Runs the set-up on the [compress] table, logs it, starts the learner.
EngineCompression engine_compression_new(const Compress& cfg);

// A new [compress] table for a running engine: the new set-up and learner,
// or the set-up's error with everything kept as it was. The learner starts
// without its start line.
std::expected<void, std::string> engine_compression_reload(EngineCompression& c, const Compress& cfg);

// Learner sampling, then the compressed payload (through the turn's codec)
// for a peer in state `state`, or nothing (send the packet plain).
std::optional<std::vector<std::uint8_t>> engine_compress_outbound(EngineCompression& c, TurnCodec& codec,
                                                                  const CompressState& state,
                                                                  std::span<const std::uint8_t> packet);

}  // namespace qf::mesh0
