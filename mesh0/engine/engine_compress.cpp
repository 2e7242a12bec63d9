/*
 * Builds, reloads and applies the engine's compression state. compress_setup turns the [compress]
 * table into a set-up, and EngineCompression keeps it with its summary text and an optional
 * dictionary learner. Creation logs a failed set-up and carries on without it, while reload
 * returns the error instead.
 */
#include "mesh0/engine/engine_compress.hpp"

#include "mesh0/engine/engine_internal.hpp"

#include <fmt/format.h>

#include "mesh0/log.hpp"

namespace qf::mesh0 {
namespace {

// The learner is reset first, so disabled learning or compression off leaves none; the result
// tells the caller whether to log a start.
bool learner_start_quiet(EngineCompression& c, const Compress& cfg) {
  c.learner.reset();
  if (!cfg.learn_enabled || !c.on()) return false;
  c.learner.emplace(learn_start(learn_config_from(cfg)));
  return true;
}

void learner_start(EngineCompression& c, const Compress& cfg) {
  if (!learner_start_quiet(c, cfg)) return;
  const LearnConfig& lc = c.learner->config;
  // The sample rate is one in 2^sample_shift; a shift of 4 shows "1/16". max_kb truncates to whole
  // KiB.
  log::info(kEngineTarget, "mesh0 字典自学习已开启(旁路采样,不影响转发)",
            {{"operation", "learn_start"},
             {"sample", fmt::format("1/{}", std::uint64_t(1) << lc.sample_shift)},
             {"slots", lc.slots},
             {"top_k", lc.top_k},
             {"max_kb", lc.max_bytes / 1024}});
}

}  // namespace

EngineCompression engine_compression_new(const Compress& cfg) {
  EngineCompression c;
  c.cfg = cfg;
  c.cache_dir = cfg.cache_dir;
  CompressSetup s = compress_setup(cfg);
  // The default set-up is kept and no learner starts; only the text records the error.
  if (s.mode == kCompressModeFailed) {
    log::warn(kEngineTarget, fmt::format("mesh0 压缩未启用:{}", s.error));
    c.text = fmt::format("加载失败:{}", s.error);
    return c;
  }
  c.setup = std::move(s);
  c.text = compress_setup_text(c.setup);
  if (c.on()) log::info(kEngineTarget, fmt::format("mesh0 压缩字典{}", c.text));
  learner_start(c, cfg);
  return c;
}

std::expected<void, std::string> engine_compression_reload(EngineCompression& c, const Compress& cfg) {
  CompressSetup s = compress_setup(cfg);
  // Returning before any assignment leaves the running set-up, text and learner unchanged.
  if (s.mode == kCompressModeFailed) return std::unexpected(s.error);
  c.learner.reset();  // the old learner stops before its set-up goes
  c.setup = std::move(s);
  c.text = compress_setup_text(c.setup);
  c.cfg = cfg;
  c.cache_dir = cfg.cache_dir;
  learner_start_quiet(c, cfg);
  return {};
}

std::optional<std::vector<std::uint8_t>> engine_compress_outbound(EngineCompression& c, TurnCodec& codec,
                                                                  const CompressState& state,
                                                                  std::span<const std::uint8_t> packet) {
  // Every outbound packet is sampled, whether or not it ends up compressed.
  if (c.learner) learn_offer(*c.learner->sampler, packet);
  return compress_peer_send(c.setup, codec, state, packet);
}

}  // namespace qf::mesh0
