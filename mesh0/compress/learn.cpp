/*
 * Runs the dictionary learner across two threads. The engine calls learn_offer for each packet; it
 * counts every packet and copies one in 2^sample_shift into a fixed-slot ring, taking the ring
 * lock with a try-lock. A background thread wakes every kLearnRoundSleep, swaps that ring with an
 * empty spare under the lock, chunks the kept samples with FastCDC outside the lock, and inserts
 * the chunks into the table under the table's mutex. learn_start must run first, because the other
 * calls dereference its shared pointers. learn_report_if_due then takes the best entries, clears
 * the table and writes a report file, and learner_stop sets the stop flag and joins the thread.
 */
#include "mesh0/compress/learn.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "mesh0/compress/fastcdc.hpp"
#include "mesh0/log.hpp"
#include "mesh0/codec/comp.hpp"
#include "platform/thread_name.hpp"

namespace qf::mesh0 {
namespace {

// Samples of 31 bytes or fewer are chunked whatever their entropy, because the skip test below
// needs size > 31.
constexpr std::size_t kEntropyFreeSample = 31;  // samples this short are never skipped

// The lambda holds its own shared_ptr copies, so the ring, the table and the stop flag stay alive
// for the whole thread even while the Learner that made them is moved.
std::thread spawn_thread(std::shared_ptr<SharedRing> ring, std::shared_ptr<SharedTable> table,
                         std::shared_ptr<LearnStop> stop, LearnConfig cfg) {
  return std::thread([ring = std::move(ring), table = std::move(table), stop = std::move(stop), cfg] {
    qf::platform::set_current_thread_name("qf-mesh-learn");
    learn_run(ring, table, stop, cfg);
  });
}

// Chunks of the samples worth learning from, copied out of the ring.
std::vector<std::vector<std::uint8_t>> chunk_samples(const SampleRing& ring, float threshold) {
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::size_t i = 0; i < ring.filled; ++i) {
    const auto sample = ring.sample(i);
    // The threshold arrives already passed through compress_entropy_threshold by learn_round; a
    // sample whose entropy is above it adds no chunks.
    if (sample.size() > kEntropyFreeSample && compress_entropy_bits(sample) > threshold) continue;
    // Chunks are copied because their spans point into the spare ring's buffer, which goes back to
    // the engine at the next swap.
    for (auto c : fastcdc_chunks(sample)) chunks.emplace_back(c.begin(), c.end());
  }
  return chunks;
}

}  // namespace

// Each field is clamped independently, so clamping twice gives the same result. For example,
// report_top_n 0 becomes 1 and is then capped at top_k. report_max_bytes 100 becomes 4096, which
// always fits under max_bytes because max_bytes is at least 16384.
LearnConfig learn_config_clamp(LearnConfig c) {
  c.slots = std::clamp<std::uint64_t>(c.slots, 8, 4096);
  c.top_k = std::clamp<std::uint64_t>(c.top_k, 16, 65536);
  c.max_bytes = std::clamp<std::uint64_t>(c.max_bytes, 16384, 67108864);
  c.report_top_n = std::min(std::max<std::uint64_t>(c.report_top_n, 1), c.top_k);
  c.report_max_bytes = c.report_max_bytes < 4096 ? 4096 : std::min(c.report_max_bytes, c.max_bytes);
  c.period_secs = std::clamp<std::uint64_t>(c.period_secs, 300, 604800);
  c.min_hits = std::max<std::uint32_t>(c.min_hits, 1);
  // An infinite entropy_skip is replaced by 7.0 before it reaches compress_entropy_threshold.
  c.entropy_skip = compress_entropy_threshold(std::isinf(c.entropy_skip) ? 7.0f : c.entropy_skip);
  // A shift of at most 20 gives a mask of at most 2^20 - 1, which samples at least one packet in
  // 1048576.
  c.sample_shift = std::min<std::uint8_t>(c.sample_shift, 20);
  return c;
}

LearnConfig learn_config_from(const Compress& k) {
  // The positional initializer must follow LearnConfig's field order. Minutes become seconds here,
  // so 1440 minutes gives 86400.
  return learn_config_clamp(LearnConfig{k.learn_slots, k.learn_top_k, k.learn_report_top_n, k.learn_report_max_bytes,
                                        k.learn_max_bytes, std::uint64_t(k.learn_period_minutes) * 60, k.learn_min_hits,
                                        k.entropy_skip, k.learn_sample_shift});
}

SampleRing sample_ring_new(std::uint64_t slots) {
  SampleRing r;
  // Each slot holds one sample of up to kSampleSlotBytes, so 64 slots take 102400 bytes.
  r.buf.assign(std::size_t(slots) * kSampleSlotBytes, 0);
  r.lens.assign(std::size_t(slots), 0);
  return r;
}

// The flag is set while mu is held, so a waiter between its predicate check and its sleep cannot
// miss the notify.
void LearnStop::set() {
  {
    std::lock_guard lock(mu);
    flag = true;
  }
  cv.notify_all();
}

bool LearnStop::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  // Returns true as soon as the flag is set, and false when the full duration passes without it.
  return cv.wait_for(lock, d, [this] { return flag.load(); });
}

bool learn_sample_push(SharedRing& shared, std::span<const std::uint8_t> packet) {
  if (packet.empty()) return false;
  // A try-lock keeps the engine from ever blocking. If the learner holds the lock during its swap,
  // the packet is dropped and counted.
  std::unique_lock lock(shared.mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    shared.dropped_busy.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  SampleRing& r = shared.ring;
  // A full ring is never overwritten; it stays full until the learner's next swap hands back an
  // empty one.
  if (r.filled >= r.slots()) {
    shared.dropped_full.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Packets longer than 1600 bytes are truncated, so each length fits the uint16_t in lens.
  const std::size_t n = std::min(packet.size(), kSampleSlotBytes);
  std::memcpy(r.buf.data() + r.filled * kSampleSlotBytes, packet.data(), n);
  r.lens[r.filled++] = std::uint16_t(n);
  shared.sampled.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void learn_offer(LearnSampler& sampler, std::span<const std::uint8_t> packet) {
  // fetch_add returns the count from before this packet. With shift 6 the mask is 63, so packets
  // 0, 64, 128 and so on are offered. With shift 0 the mask is 0, so every packet is offered.
  const std::uint64_t before = sampler.seen.fetch_add(1, std::memory_order_relaxed);
  if ((before & sampler.mask) == 0) learn_sample_push(*sampler.ring, packet);
}

// Only the swap happens under the ring lock. The engine gets the spare, which the previous round
// emptied, and must have the same slot count.
void learn_round(SharedRing& shared, SampleRing& spare, SharedTable& table, float entropy_skip) {
  {
    std::lock_guard lock(shared.mu);
    std::swap(shared.ring, spare);
  }
  const auto chunks = chunk_samples(spare, compress_entropy_threshold(entropy_skip));
  // Reset before any return, so that the ring goes back to the engine empty at the next swap.
  spare.filled = 0;
  // No table lock is taken when there is nothing to insert.
  if (chunks.empty()) return;
  std::lock_guard lock(table.mu);
  for (const auto& c : chunks) chunk_table_insert(table.table, c);
}

void learn_run(std::shared_ptr<SharedRing> ring, std::shared_ptr<SharedTable> table, std::shared_ptr<LearnStop> stop,
               LearnConfig cfg) {
  // Sized like the engine's ring so that either ring can serve as the live one after a swap.
  SampleRing spare = sample_ring_new(ring->ring.slots());
  while (!stop->flag.load()) {
    // A stop that arrives during the wait ends the loop before another round runs.
    if (stop->wait_for(kLearnRoundSleep)) break;
    learn_round(*ring, spare, *table, cfg.entropy_skip);
  }
}

// The current thread is stopped and joined first, because move-assigning into a joinable
// std::thread calls std::terminate.
Learner& Learner::operator=(Learner&& o) noexcept {
  if (this != &o) {
    learner_stop(*this);
    config = o.config;
    sampler = std::move(o.sampler);
    table = std::move(o.table);
    stop = std::move(o.stop);
    thread = std::move(o.thread);
    last_report = o.last_report;
  }
  return *this;
}

// A moved-from Learner has a null stop and a non-joinable thread, so its destructor does nothing.
Learner::~Learner() { learner_stop(*this); }

Learner learn_start(const LearnConfig& cfg, LearnSpawn spawn) {
  Learner l;
  l.config = learn_config_clamp(cfg);
  l.sampler = std::make_shared<LearnSampler>();
  l.sampler->ring = std::make_shared<SharedRing>();
  l.sampler->ring->ring = sample_ring_new(l.config.slots);
  l.sampler->mask = (std::uint64_t(1) << l.config.sample_shift) - 1;
  l.table = std::make_shared<SharedTable>();
  l.table->table = chunk_table_new(l.config.top_k, l.config.max_bytes);
  l.stop = std::make_shared<LearnStop>();
  // When spawning fails, the Learner is still returned, with a non-joinable thread. Nothing then
  // drains the ring, so once it fills, every later push is counted in dropped_full.
  try {
    l.thread = (spawn ? spawn : spawn_thread)(l.sampler->ring, l.table, l.stop, l.config);
  } catch (const std::system_error&) {
    qf::log::warn(kLearnLogTarget, "", {{"operation", "learn_start"}, {"result", "thread_spawn_failed"}});
  }
  // The first period starts at start-up.
  l.last_report = std::chrono::steady_clock::now();
  return l;
}

// A second call sets the flag again and skips the join, because the thread is no longer joinable.
void learner_stop(Learner& l) {
  if (l.stop) l.stop->set();
  if (l.thread.joinable()) l.thread.join();
}

std::vector<ReportEntry> learn_take_report(Learner& l) {
  // Taking the top entries and clearing the table under one lock hold means no chunk can be
  // inserted between the two and then cleared without being reported.
  std::lock_guard lock(l.table->mu);
  auto out = chunk_table_top(l.table->table, l.config.min_hits, l.config.report_top_n, l.config.report_max_bytes);
  chunk_table_clear(l.table->table);
  return out;
}

std::pair<std::uint64_t, std::uint64_t> learn_table_stats(const Learner& l) {
  std::lock_guard lock(l.table->mu);
  return {l.table->table.entries.size(), l.table->table.total_bytes};
}

std::uint64_t learn_qualified_count(const Learner& l) {
  std::lock_guard lock(l.table->mu);
  return chunk_table_qualified(l.table->table, l.config.min_hits);
}

namespace {

// Returns 0 when `to` is not after `from`; partial seconds are dropped.
std::uint64_t whole_secs(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

bool learn_report_if_due(Learner& l, std::int64_t node_id, const platform::Folder& home,
                         std::chrono::steady_clock::time_point now, std::uint64_t unix_secs) {
  const std::uint64_t elapsed = whole_secs(l.last_report, now);
  if (elapsed < l.config.period_secs) return false;
  // The period restarts even if the write below fails, and the write's result is not used.
  l.last_report = now;
  LearnReport report;
  // Only the low 32 bits are kept: 0x100000005 gives 5, and -1 gives 0xFFFFFFFF.
  report.node_id = std::uint32_t(std::uint64_t(node_id));
  report.period_secs = std::uint32_t(std::min<std::uint64_t>(elapsed, 0xFFFFFFFFull));
  // seen is never reset here, so it counts packets since start, not since the last report.
  report.seen = l.sampler->seen.load();
  report.entries = learn_take_report(l);
  learn_report_write(home, report, unix_secs);
  return true;
}

std::uint64_t learn_pending_reports(const platform::Folder& home) {
  // Opened with create false, so checking the status never creates the folder.
  auto learn = learn_folder_open(home, false);
  if (!learn) return 0;
  auto names = platform::folder_names(*learn);
  if (!names) return 0;
  return static_cast<std::uint64_t>(std::count_if(names->begin(), names->end(), [](const std::string& name) {
    return name.starts_with("report-") && name.ends_with(".bin");
  }));
}

nlohmann::json learn_status_json(const Learner& l, std::chrono::steady_clock::time_point now,
                                 const platform::Folder& home) {
  // The table stats and the qualified count each take the table lock separately, so they may come
  // from different moments. The ring counters are read atomically without the ring lock.
  const auto [entries, bytes] = learn_table_stats(l);
  const SharedRing& ring = *l.sampler->ring;
  return nlohmann::json{{"period_secs", l.config.period_secs},
                        {"elapsed_secs", whole_secs(l.last_report, now)},
                        {"ready", learn_qualified_count(l)},
                        {"entries", entries},
                        {"table_bytes", bytes},
                        {"seen", l.sampler->seen.load()},
                        {"sampled", ring.sampled.load()},
                        {"dropped_full", ring.dropped_full.load()},
                        {"dropped_busy", ring.dropped_busy.load()},
                        {"pending_reports", learn_pending_reports(home)}};
}

}  // namespace qf::mesh0
