// The engine's memory of seen HandshakeInits at the sizes a gateway reaches
// over weeks: 4096 and 8192 peer keys with 4096 inits each (16.8 M and
// 33.6 M remembered inits), filled round-robin over the keys. For the memory
// as it is (InitMemory) and as it was before growth was spread over the
// inserts (a copy kept here: one flat table at most half full, doubled in
// one step, and a ring per peer that grows by doubling):
//
//   build/bin/init_memory_bench [max keys, default 8192] [min keys, default 4096]
//
// Each variant and size runs in a process of its own (this program again,
// with arguments), so that its resident memory is its own. Prints the longest single insert (the stall
// the engine thread would see), the bytes per remembered init (the process's
// resident memory over the entries, at the end and at its peak) and the
// targets. Not a test: it prints figures.

#include "mesh0/crypto/crypto.hpp"
#include "mesh0/engine/handshake_guard.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace qf::mesh0;

constexpr std::size_t kPerKey = kInitsRemembered;
constexpr double kStallTargetMs = 25.0;  // a page fault on a busy virtual machine takes some
// The fingerprint's own size. Still about 2.3 times over it: the set's slack
// (1/8 to 1/3 of the slots free) and the per-key rings that keep each key's
// order (8 bytes more per init).
constexpr double kBytesTarget = 8.0;

// The memory before: a power-of-two table at most half full, grown in one
// step, and a vector per peer.
class OldMemory {
 public:
  void remember(std::int64_t node, std::uint64_t f) {
    if (!insert(f)) return;
    Ring& r = by_node_[node];
    if (r.prints.size() < kPerKey) {
      r.prints.push_back(f);
      return;
    }
    erase(r.prints[r.next]);
    r.prints[r.next] = f;
    r.next = (r.next + 1) % r.prints.size();
  }

 private:
  struct Ring {
    std::vector<std::uint64_t> prints;
    std::size_t next = 0;
  };
  std::size_t home(std::uint64_t v) const { return static_cast<std::size_t>(v) & (slots_.size() - 1); }
  std::size_t find_slot(std::uint64_t v) const {
    std::size_t i = home(v);
    while (slots_[i] != 0 && slots_[i] != v) i = (i + 1) & (slots_.size() - 1);
    return i;
  }
  bool insert(std::uint64_t f) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t v = f == 0 ? 1 : f;
    const std::size_t i = find_slot(v);
    if (slots_[i] != 0) return false;
    slots_[i] = v;
    ++used_;
    return true;
  }
  void erase(std::uint64_t f) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = find_slot(f == 0 ? 1 : f);
    if (slots_[hole] == 0) return;
    slots_[hole] = 0;
    --used_;
    for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      const std::size_t h = home(slots_[j]);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      slots_[j] = 0;
      hole = j;
    }
  }
  void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
    for (std::uint64_t v : old)
      if (v != 0) slots_[find_slot(v)] = v;
  }

  std::vector<std::uint64_t> slots_;
  std::size_t used_ = 0;
  std::unordered_map<std::int64_t, Ring> by_node_;
};

// A "Vm...:" line of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string word;
  while (f >> word)
    if (word == key) {
      std::size_t kib = 0;
      f >> kib;
      return kib * 1024;
    }
  return 0;
}

// The longest single insert in processor time (what the insert itself
// costs: a busy machine's preemptions do not count), the inserts over 1 ms
// of processor time, and the memory.
struct Figures {
  double worst_ms = 0;
  double over_1ms = 0;
  double bytes_end = 0;
  double bytes_peak = 0;
};

// Fills one variant with `keys` x kPerKey inits, round-robin over the keys.
template <typename Remember>
Figures fill(std::size_t keys, Remember&& remember) {
  const std::size_t base = status_bytes("VmRSS:");
  ShortHashKey hk{};
  hk[0] = 7;
  double worst = 0, slow = 0;
  std::uint64_t n = 0;
  for (std::size_t round = 0; round < kPerKey; ++round)
    for (std::size_t k = 0; k < keys; ++k) {
      InitEphemeral e{};
      ++n;
      for (std::size_t i = 0; i < 8; ++i) e[i] = static_cast<std::uint8_t>(n >> (8 * i));
      const std::clock_t t = std::clock();
      remember(k, e, short_hash(hk, e));
      const double ms = 1000.0 * static_cast<double>(std::clock() - t) / CLOCKS_PER_SEC;
      worst = std::max(worst, ms);
      slow += ms > 1.0 ? 1 : 0;
    }
  const double entries = static_cast<double>(keys * kPerKey);
  return {worst, slow, static_cast<double>(status_bytes("VmRSS:") - base) / entries,
          static_cast<double>(status_bytes("VmHWM:") - base) / entries};
}

Figures run(bool old, std::size_t keys) {
  if (old) {
    OldMemory m;
    return fill(keys, [&](std::size_t k, const InitEphemeral&, std::uint64_t f) {
      m.remember(static_cast<std::int64_t>(k), f);
    });
  }
  InitMemory m;
  std::vector<Key32> peer_keys(keys);
  for (std::size_t k = 0; k < keys; ++k)
    for (std::size_t i = 0; i < 8; ++i) peer_keys[k][i] = static_cast<std::uint8_t>(k >> (8 * i));
  return fill(keys, [&](std::size_t k, const InitEphemeral& e, std::uint64_t) { m.remember(peer_keys[k], e); });
}

void print_row(bool old, std::size_t keys, const Figures& f) {
  std::printf("%-8s %8zu %10.1f %16.1f %12.0f %12.1f %15.1f\n", old ? "before" : "now", keys,
              static_cast<double>(keys * kPerKey) / 1e6, f.worst_ms, f.over_1ms, f.bytes_end, f.bytes_peak);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A child: one variant and size; its figures go to the file named last.
  if (argc == 5 && std::string(argv[1]) == "run") {
    const bool old = std::string(argv[2]) == "before";
    const std::size_t keys = std::strtoull(argv[3], nullptr, 10);
    const Figures f = run(old, keys);
    std::ofstream(argv[4]) << f.worst_ms << ' ' << f.over_1ms << ' ' << f.bytes_end << ' ' << f.bytes_peak << '\n';
    return 0;
  }
  const std::size_t max_keys = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8192;
  const std::size_t min_keys = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
  const std::string out = (std::filesystem::temp_directory_path() / "qf-init-memory-bench.txt").string();
  std::printf("%-8s %8s %10s %16s %12s %12s %15s\n", "memory", "keys", "inits (M)", "worst insert ms", "over 1 ms",
              "bytes/init", "peak bytes/init");
  std::vector<std::pair<std::size_t, Figures>> now;
  for (std::size_t keys = std::min(min_keys, max_keys); keys <= max_keys; keys *= 2)
    for (const bool old : {true, false}) {
      std::filesystem::remove(out);
      const std::string cmd =
          std::string(argv[0]) + " run " + (old ? "before" : "now") + " " + std::to_string(keys) + " " + out;
      Figures f;
      std::ifstream in;
      if (std::system(cmd.c_str()) == 0) in.open(out);
      if (!(in >> f.worst_ms >> f.over_1ms >> f.bytes_end >> f.bytes_peak)) {
        std::printf("%-8s %8zu  failed\n", old ? "before" : "now", keys);
        continue;
      }
      print_row(old, keys, f);
      if (!old) now.emplace_back(keys, f);
    }
  std::filesystem::remove(out);
  std::printf("\n%-50s %14s %14s %8s  %s\n", "target", "figure", "target", "ratio", "met");
  const auto line = [](const std::string& what, double figure, double target) {
    std::printf("%-50s %14.1f %14.1f %8.2f  %s\n", what.c_str(), figure, target, figure / target,
                figure <= target ? "yes" : "NO");
  };
  for (const auto& [keys, f] : now) {
    const std::string at = " at " + std::to_string(keys * kPerKey / 1000000) + " M inits";
    line("longest single insert (ms)" + at, f.worst_ms, kStallTargetMs);
    line("peak bytes per remembered init" + at, f.bytes_peak, kBytesTarget);
  }
  return 0;
}
