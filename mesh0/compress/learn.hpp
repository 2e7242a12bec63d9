#pragma once
// The dictionary learner: the engine offers outgoing packets to a sampler
// without ever waiting; the thread "qf-mesh-learn" cuts the samples into
// content-defined chunks and counts them in a bounded table, from which the
// engine takes a report once per period.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "mesh0/compress/chunk_table.hpp"
#include "mesh0/compress/learn_report.hpp"
#include "mesh0/config/node_config.hpp"

namespace qf::mesh0 {

inline constexpr std::size_t kSampleSlotBytes = 1600;
inline constexpr std::chrono::milliseconds kLearnRoundSleep{200};

struct LearnConfig {
  std::uint64_t slots = 64;
  std::uint64_t top_k = 4096;
  std::uint64_t report_top_n = 1000;
  std::uint64_t report_max_bytes = 524288;
  std::uint64_t max_bytes = 1048576;
  std::uint64_t period_secs = 86400;
  std::uint32_t min_hits = 8;
  float entropy_skip = 7.0f;
  std::uint8_t sample_shift = 6;
};

// Every field brought into its range (idempotent).
LearnConfig learn_config_clamp(LearnConfig cfg);
// The learner settings of a [compress] table, clamped.
LearnConfig learn_config_from(const Compress& compress);

struct SampleRing {
  std::vector<std::uint8_t> buf;  // slots x 1600 bytes
  std::vector<std::uint16_t> lens;
  std::size_t filled = 0;

  std::size_t slots() const { return lens.size(); }
  std::span<const std::uint8_t> sample(std::size_t i) const {
    return std::span(buf).subspan(i * kSampleSlotBytes, lens[i]);
  }
};

SampleRing sample_ring_new(std::uint64_t slots);

// The ring the engine fills, with counters kept outside its lock.
struct SharedRing {
  std::mutex mu;
  SampleRing ring;
  std::atomic<std::uint64_t> sampled{0};
  std::atomic<std::uint64_t> dropped_full{0};
  std::atomic<std::uint64_t> dropped_busy{0};
};

struct LearnSampler {
  std::shared_ptr<SharedRing> ring;
  std::atomic<std::uint64_t> seen{0};
  std::uint64_t mask = 0;  // 2^sample_shift - 1
};

struct SharedTable {
  std::mutex mu;
  ChunkTable table;
};

// Set once; wakes the learner from its sleep.
struct LearnStop {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> flag{false};
  void set();
  bool wait_for(std::chrono::milliseconds d);  // true when stopped
};

// Never waits: false (and counted) when the ring is busy or full.
bool learn_sample_push(SharedRing& ring, std::span<const std::uint8_t> packet);
// The engine's per-packet gate: counts the packet, offers one in 2^shift.
void learn_offer(LearnSampler& sampler, std::span<const std::uint8_t> packet);

// One learner round without the sleep: swaps the rings, chunks the samples
// outside both locks, inserts the chunks into the table.
void learn_round(SharedRing& shared, SampleRing& spare, SharedTable& table, float entropy_skip);
void learn_run(std::shared_ptr<SharedRing> ring, std::shared_ptr<SharedTable> table, std::shared_ptr<LearnStop> stop,
               LearnConfig cfg);

class Learner {
 public:
  Learner() = default;
  Learner(Learner&&) = default;
  Learner& operator=(Learner&& o) noexcept;
  ~Learner();

  LearnConfig config;
  std::shared_ptr<LearnSampler> sampler;
  std::shared_ptr<SharedTable> table;
  std::shared_ptr<LearnStop> stop;
  std::thread thread;  // not joinable when it could not be started
  std::chrono::steady_clock::time_point last_report;
};

// Test seam: how the learner thread is started (throws std::system_error
// when it cannot be).
using LearnSpawn = std::thread (*)(std::shared_ptr<SharedRing>, std::shared_ptr<SharedTable>,
                                   std::shared_ptr<LearnStop>, LearnConfig);

Learner learn_start(const LearnConfig& cfg, LearnSpawn spawn = nullptr);
void learner_stop(Learner& learner);

std::vector<ReportEntry> learn_take_report(Learner& learner);
// (entry count, total chunk bytes)
std::pair<std::uint64_t, std::uint64_t> learn_table_stats(const Learner& learner);
std::uint64_t learn_qualified_count(const Learner& learner);

// The engine's periodic duty: when at least period_secs whole seconds have
// passed since the last report, starts a new period, takes the report and
// writes it into the folder "learn" of `home` (the status file's folder)
// stamped with the low 32 bits of node_id. True when a report was due
// (written or not).
bool learn_report_if_due(Learner& learner, std::int64_t node_id, const platform::Folder& home,
                         std::chrono::steady_clock::time_point now, std::uint64_t unix_secs);

// Report files waiting in the folder "learn" of `home` (0 when it cannot be read).
std::uint64_t learn_pending_reports(const platform::Folder& home);

// The status file's "learn" object.
nlohmann::json learn_status_json(const Learner& learner, std::chrono::steady_clock::time_point now,
                                 const platform::Folder& home);

}  // namespace qf::mesh0
