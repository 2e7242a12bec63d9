/*
 * Builds the engine's compression state from the [compress] settings and runs the outbound
 * compression step. engine_compression_new runs the set-up once and records a status text. It
 * starts the dictionary learner only when learning is enabled and the set-up came out on.
 * engine_compress_outbound offers each outbound packet to the learner's sampler first. It then
 * compresses only when a per-turn codec is set.
 */
#include "mesh0/mesh0/engine_compress.hpp"

#include <fmt/format.h>

#include "mesh0/log.hpp"

namespace qf::mesh0 {
namespace {

constexpr std::string_view kTarget = "qf_mesh0::mesh0::engine";

void learner_start(EngineCompression& c, const Compress& cfg) {
  // Both conditions are required: learning enabled in the settings and the set-up reporting on.
  if (!cfg.learn_enabled || !c.on()) return;
  c.learner.emplace(learn_start(learn_config_from(cfg)));
  const LearnConfig& lc = c.learner->config;
  log::info(kTarget, "mesh0 字典自学习已开启(旁路采样,不影响转发)",
            {{"operation", "learn_start"},
             {"sample", fmt::format("1/{}", std::uint64_t(1) << lc.sample_shift)},
             {"slots", lc.slots},
             {"top_k", lc.top_k},
             {"max_kb", lc.max_bytes / 1024}});
}

}  // namespace

EngineCompression engine_compression_new(const Compress& cfg) {
  EngineCompression c;
  c.cache_dir = cfg.cache_dir;
  CompressSetup s = compress_setup(cfg);
  // The failed set-up is not stored: `c` keeps its default set-up, no learner starts, and only the
  // warning and the status text carry the reason.
  if (s.mode == kCompressModeFailed) {
    log::warn(kTarget, fmt::format("mesh0 压缩未启用:{}", s.error));
    c.text = fmt::format("加载失败:{}", s.error);
    return c;
  }
  c.setup = std::move(s);
  c.text = compress_setup_text(c.setup);
  if (c.on()) log::info(kTarget, fmt::format("mesh0 压缩字典{}", c.text));
  learner_start(c, cfg);
  return c;
}

std::optional<std::vector<std::uint8_t>> engine_compress_outbound(EngineCompression& c, const CompressState& state,
                                                                  std::span<const std::uint8_t> packet) {
  // Sampling comes before the codec check, so the learner sees packets even when none are
  // compressed.
  if (c.learner) learn_offer(*c.learner->sampler, packet);
  if (c.turn == nullptr) return std::nullopt;
  return compress_peer_send(c.setup, *c.turn, state, packet);
}

}  // namespace qf::mesh0
