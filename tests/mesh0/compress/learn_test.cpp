/*
 * Tests the traffic learner that finds recurring content for dictionary training. It covers config
 * clamping, content-defined chunking, a byte-bounded chunk table counting heavy hitters, a sample
 * ring fed by a push that never waits, learning rounds that drain the ring into the table, and a
 * checksummed binary report. Packets pass learn_offer's one-in-2^shift gate into a shared ring. A
 * learner thread, or a test calling learn_round, then swaps the ring for a spare, drops
 * high-entropy samples, chunks the rest and counts the chunks. learn_take_report and
 * learn_report_if_due pick top entries and write them under "learn" in the status folder.
 */
#include "mesh0/compress/learn.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "tests/mesh0/codec/comp_test_util.hpp"
#include "mesh0/compress/fastcdc.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/hex.hpp"
#include "platform/nofollow_file.hpp"

namespace qf::mesh0 {
namespace {

using testing::Bytes;

using qf::test::hex;

// Defaults first, then each clamp: slots at least 8, top_k at most 65536, report_top_n in 1..4096,
// report_max_bytes in 4096..1048576. Minutes become seconds within 300..604800, min_hits is at
// least 1, sample_shift at most 20, max_bytes at least 16384. A non-finite entropy_skip becomes 7,
// and values above 8 become 8.
TEST(LearnConfig, ClampTable) {
  Compress k;
  LearnConfig d = learn_config_from(k);
  EXPECT_EQ(d.slots, 64u);
  EXPECT_EQ(d.top_k, 4096u);
  EXPECT_EQ(d.report_top_n, 1000u);
  EXPECT_EQ(d.report_max_bytes, 524288u);
  EXPECT_EQ(d.max_bytes, 1048576u);
  EXPECT_EQ(d.period_secs, 86400u);
  EXPECT_EQ(d.min_hits, 8u);
  EXPECT_EQ(d.sample_shift, 6);

  auto with = [](auto set) {
    Compress c;
    set(c);
    return learn_config_from(c);
  };
  EXPECT_EQ(with([](Compress& c) { c.learn_slots = 0; }).slots, 8u);
  EXPECT_EQ(with([](Compress& c) { c.learn_top_k = 100000; }).top_k, 65536u);
  EXPECT_EQ(with([](Compress& c) { c.learn_report_top_n = 0; }).report_top_n, 1u);
  EXPECT_EQ(with([](Compress& c) { c.learn_report_top_n = 5000; }).report_top_n, 4096u);
  EXPECT_EQ(with([](Compress& c) { c.learn_report_max_bytes = 100; }).report_max_bytes, 4096u);
  EXPECT_EQ(with([](Compress& c) { c.learn_report_max_bytes = 2097152; }).report_max_bytes, 1048576u);
  EXPECT_EQ(with([](Compress& c) { c.learn_period_minutes = 1; }).period_secs, 300u);
  EXPECT_EQ(with([](Compress& c) { c.learn_period_minutes = 20000; }).period_secs, 604800u);
  EXPECT_EQ(with([](Compress& c) { c.learn_min_hits = 0; }).min_hits, 1u);
  EXPECT_EQ(with([](Compress& c) { c.learn_sample_shift = 25; }).sample_shift, 20);
  EXPECT_EQ(with([](Compress& c) { c.learn_max_bytes = 1; }).max_bytes, 16384u);
  EXPECT_EQ(with([](Compress& c) { c.entropy_skip = std::numeric_limits<float>::infinity(); }).entropy_skip, 7.0f);
  EXPECT_EQ(with([](Compress& c) { c.entropy_skip = std::nanf(""); }).entropy_skip, 7.0f);
  EXPECT_EQ(with([](Compress& c) { c.entropy_skip = 9.5f; }).entropy_skip, 8.0f);
  // Clamping twice changes nothing.
  LearnConfig odd{0, 100000, 0, 100, 1, 1, 0, -3.0f, 30};
  // Clamping is idempotent: a config that has already been clamped passes through unchanged,
  // including the raised report_max_bytes.
  EXPECT_EQ(learn_config_clamp(learn_config_clamp(odd)).top_k, learn_config_clamp(odd).top_k);
  EXPECT_EQ(learn_config_clamp(learn_config_clamp(odd)).report_max_bytes, 4096u);
}

// Inputs of 30 or 64 bytes yield one chunk, and an empty input yields none. For 1600 bytes, chunks
// lie between 64 and 1024 bytes, except that the last may be shorter. The count therefore stays
// within 2..25 (1600 / 64 = 25), and joining the chunks gives back the input.
TEST(FastCdc, ChunkBounds) {
  EXPECT_EQ(fastcdc_chunks(Bytes(64, 1)).size(), 1u);
  EXPECT_EQ(fastcdc_chunks(Bytes(30, 1)).size(), 1u);
  EXPECT_TRUE(fastcdc_chunks(Bytes{}).empty());
  for (unsigned seed = 1; seed < 40; ++seed) {
    for (const Bytes& sample : {testing::random_bytes(1600, seed), testing::text_packet(1600, seed), Bytes(1600, 0)}) {
      auto chunks = fastcdc_chunks(sample);
      ASSERT_GE(chunks.size(), 2u);
      ASSERT_LE(chunks.size(), 25u);
      Bytes joined;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].size(), 1024u);
        if (i + 1 < chunks.size()) {
          EXPECT_GE(chunks[i].size(), 64u);
        }
        joined.insert(joined.end(), chunks[i].begin(), chunks[i].end());
      }
      EXPECT_EQ(joined, sample);
    }
  }
}

// After 37 bytes are prepended, all but at most three of the original chunks reappear byte for
// byte, because cut points depend on content, not offsets.
TEST(FastCdc, BoundariesFollowContent) {
  // Bytes inserted at the front move the first cut only; later chunks resync.
  Bytes data = testing::random_bytes(16384, 3);
  Bytes shifted = testing::random_bytes(37, 4);
  shifted.insert(shifted.end(), data.begin(), data.end());
  auto a = fastcdc_chunks(data), b = fastcdc_chunks(shifted);
  std::size_t common = 0;
  for (const auto& ca : a)
    for (const auto& cb : b)
      if (ca.size() == cb.size() && std::equal(ca.begin(), ca.end(), cb.begin())) {
        ++common;
        break;
      }
  EXPECT_GE(common + 3, a.size());
}

// The table holds 16 entries and 16384 bytes. A repeated chunk raises hits with error 0, and
// guaranteed is hits − error. An empty chunk is not counted in chunks_seen.
TEST(ChunkTable, CountsReplacesAndRejects) {
  ChunkTable t = chunk_table_new(16, 16384);
  Bytes c(100, 'a');
  for (int i = 0; i < 5; ++i) chunk_table_insert(t, c);
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].hits, 5u);
  EXPECT_EQ(t.entries[0].error, 0u);
  EXPECT_EQ(t.entries[0].guaranteed(), 5u);
  EXPECT_EQ(hex(t.entries[0].key), hex(chunk_key(c)));
  chunk_table_insert(t, Bytes{});
  EXPECT_EQ(t.chunks_seen, 5u);

  for (std::uint8_t i = 1; i < 16; ++i) chunk_table_insert(t, Bytes(100, i));
  ASSERT_EQ(t.entries.size(), 16u);
  // The table is full, and entry 1 (one hit) is the first with the fewest hits. The newcomer takes
  // over its slot with hits = 1 + 1 = 2 and error = 1, leaving a guaranteed count of 1. The
  // evicted key is removed from the index.
  chunk_table_insert(t, Bytes(100, 2));  // entry 2 now has 2 hits; entry 1 is the first weakest
  chunk_table_insert(t, Bytes(100, 'z'));
  EXPECT_EQ(t.replacements, 1u);
  EXPECT_EQ(t.entries[1].bytes, Bytes(100, 'z'));
  EXPECT_EQ(t.entries[1].hits, 2u);
  EXPECT_EQ(t.entries[1].error, 1u);
  EXPECT_EQ(t.entries[1].guaranteed(), 1u);
  EXPECT_EQ(t.index.count(chunk_key(Bytes(100, 1))), 0u);

  // With a 1000-byte budget, a chunk that overflows the total replaces the weakest entry, but only
  // if the total minus that entry plus the new chunk fits; otherwise it counts as a budget
  // rejection. A chunk larger than the whole budget is dropped before counting, so chunks_seen
  // stays 4.
  ChunkTable small = chunk_table_new(16, 1000);
  chunk_table_insert(small, Bytes(900, 'x'));
  chunk_table_insert(small, Bytes(500, 'y'));  // 900 - 900 + 500 fits: replaces
  EXPECT_EQ(small.replacements, 1u);
  EXPECT_EQ(small.total_bytes, 500u);
  chunk_table_insert(small, Bytes(400, 'w'));  // appended: 900
  chunk_table_insert(small, Bytes(700, 'v'));  // 900 - 500 + 700 > 1000: rejected
  EXPECT_EQ(small.budget_rejections, 1u);
  EXPECT_EQ(small.total_bytes, 900u);
  chunk_table_insert(small, Bytes(1001, 'u'));  // larger than the budget: ignored
  EXPECT_EQ(small.chunks_seen, 4u);
}

TEST(ChunkTable, TopSelection) {
  ChunkTable t = chunk_table_new(64, 1 << 20);
  auto add = [&](const Bytes& c, int hits) {
    for (int i = 0; i < hits; ++i) chunk_table_insert(t, c);
  };
  Bytes a(100, 'a'), b(100, 'b'), big(1000, 'g'), small(10, 's'), rare(500, 'r');
  add(a, 10), add(b, 10), add(big, 9), add(small, 20), add(rare, 1);
  // Score is hits × size: big scores 9 × 1000 = 9000, a and b score 1000 each, small scores 20 ×
  // 10 = 200. Rare has one hit, below the minimum of 2, and is left out.
  auto top = chunk_table_top(t, 2, 100, 1 << 20);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].bytes, big);  // 9000
  const bool a_first = chunk_key(a) < chunk_key(b);
  EXPECT_EQ(top[1].bytes, a_first ? a : b);  // equal scores: key order
  EXPECT_EQ(top[2].bytes, a_first ? b : a);
  EXPECT_EQ(top[3].bytes, small);
  EXPECT_EQ(chunk_table_top(t, 2, 2, 1 << 20).size(), 2u);
  // The big entry does not fit 900 bytes: the list ends before it, even
  // though the smaller ones would fit.
  EXPECT_TRUE(chunk_table_top(t, 2, 100, 900).empty());
  EXPECT_EQ(chunk_table_top(t, 2, 100, 1199).size(), 2u);
  EXPECT_EQ(chunk_table_top(t, 2, 100, 1200).size(), 3u);
  // Counts entries whose guaranteed hits reach 10: a, b and small qualify, while big has only 9.
  EXPECT_EQ(chunk_table_qualified(t, 10), 3u);
}

// The ring has two slots. An empty sample is refused without touching any counter. A 2000-byte
// sample is cut to 1600, and a push into a full ring counts as dropped_full.
TEST(LearnSampler, PushRules) {
  SharedRing shared;
  shared.ring = sample_ring_new(2);
  EXPECT_FALSE(learn_sample_push(shared, {}));
  EXPECT_EQ(shared.sampled + shared.dropped_full + shared.dropped_busy, 0u);
  EXPECT_TRUE(learn_sample_push(shared, Bytes(2000, 7)));
  EXPECT_EQ(shared.ring.lens[0], 1600);
  EXPECT_TRUE(learn_sample_push(shared, Bytes(10, 8)));
  EXPECT_FALSE(learn_sample_push(shared, Bytes(10, 9)));
  EXPECT_EQ(shared.sampled, 2u);
  EXPECT_EQ(shared.dropped_full, 1u);
}

// The holder thread keeps the ring mutex until it is released, so every push must try-lock, give
// up and count dropped_busy. The 60-second wait turns a blocking push into a test failure instead
// of a hang.
TEST(LearnSampler, PushUnderContentionNeverWaits) {
  SharedRing shared;
  shared.ring = sample_ring_new(8);
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard lock(shared.mu);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // Were the push to wait for the lock, this would never finish.
  auto pushes = std::async(std::launch::async, [&] {
    int refused = 0;
    for (int i = 0; i < 1000; ++i) refused += learn_sample_push(shared, Bytes(100, 1)) ? 0 : 1;
    return refused;
  });
  const bool finished = pushes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Released before join, so the holder exits even when the pushes hung.
  release.set_value();
  holder.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(pushes.get(), 1000);
  EXPECT_EQ(shared.dropped_busy, 1000u);
  EXPECT_EQ(shared.sampled, 0u);
}

// mask = 2^shift − 1 lets the gate pass packets 0, 4, 8, … at shift 2, giving 100 >> 2 = 25
// samples. Every packet still counts in seen.
TEST(LearnSampler, GateOffersOneInTwoToTheShift) {
  for (std::uint8_t shift : {0, 2}) {
    LearnSampler s;
    s.ring = std::make_shared<SharedRing>();
    s.ring->ring = sample_ring_new(4096);
    s.mask = (1u << shift) - 1;
    for (int i = 0; i < 100; ++i) learn_offer(s, Bytes(50, std::uint8_t(i)));
    EXPECT_EQ(s.seen, 100u);
    EXPECT_EQ(s.ring->sampled, 100u >> shift);
    EXPECT_EQ(s.ring->ring.sample(0)[0], 0);  // the first packet is always offered
    if (shift == 2) {
      EXPECT_EQ(s.ring->ring.sample(1)[0], 4);
    }
  }
}

// The 600 random bytes are near 8 bits and skipped. The 30-byte and 40-byte samples each give one
// chunk, so chunks_seen is 2.
TEST(LearnRound, EntropyFilterAndSwap) {
  SharedRing shared;
  shared.ring = sample_ring_new(8);
  SampleRing spare = sample_ring_new(8);
  SharedTable table;
  table.table = chunk_table_new(4096, 1 << 20);
  Bytes forty(40);
  for (std::size_t i = 0; i < 40; ++i) forty[i] = std::uint8_t(i * 5);
  learn_sample_push(shared, testing::random_bytes(600, 1));  // skipped: near 8 bits
  learn_sample_push(shared, testing::random_bytes(30, 2));   // too short to judge
  learn_sample_push(shared, forty);                          // about 6.03 bits: kept
  learn_round(shared, spare, table, 7.0f);
  EXPECT_EQ(table.table.chunks_seen, 2u);
  // A round swaps the shared ring with the spare, drains the samples and leaves both rings empty,
  // ready for the next round.
  EXPECT_EQ(shared.ring.filled, 0u);
  EXPECT_EQ(spare.filled, 0u);
  EXPECT_TRUE(learn_sample_push(shared, forty));
  learn_round(shared, spare, table, 7.0f);
  // The second copy of `forty` adds a hit to its existing entry, so the table still holds two
  // entries.
  EXPECT_EQ(table.table.entries.size(), 2u);
}

// The header is 25 bytes: "QFLR", a byte 1, the 32-bit node field, the period in seconds, the
// 64-bit seen count (each little-endian), and a 32-bit entry count. Each entry is a 16-byte key,
// 4-byte guaranteed hits, a 2-byte length and the bytes. A 32-byte BLAKE3 of everything before it
// ends the file, so an empty report is 25 + 32 = 57 bytes.
TEST(LearnReport, LayoutAndB3sum) {
  ReportEntry e;
  e.bytes = Bytes(70, 'k');
  e.key = chunk_key(e.bytes);
  e.hits = 12, e.error = 2;
  LearnReport r{0x01020304, 3600, 0x1122334455667788ull, {e}};
  auto bytes = learn_report_encode(r);
  ASSERT_EQ(bytes.size(), 25u + 16 + 4 + 2 + 70 + 32);
  const Bytes head = {'Q',  'F',  'L',  'R',  1,    4,    3,    2,    1, 0x10, 0x0e, 0, 0,
                      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 1, 0,    0,    0};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 25), head);
  // Guaranteed hits are written, not raw hits: 12 − 2 = 10.
  EXPECT_EQ(bytes[25 + 16], 10);  // guaranteed hits
  EXPECT_EQ(bytes[25 + 20], 70);  // length
  EXPECT_EQ(learn_report_encode(LearnReport{}).size(), 57u);

  testing::TempDir dir;
  auto body = dir.write("body", Bytes(bytes.begin(), bytes.end() - 32));
  // b3sum over the body must equal the trailing 32 bytes in hex, which checks the checksum against
  // an independent tool.
  std::string sum = qf::test::sh_out("b3sum --no-names " + body.string());
  EXPECT_EQ(sum.substr(0, 64), hex(std::span(bytes).last(32)));
}

// The folder at `path`, opened as the engine opens the status file's folder
// (not open when it cannot be).
platform::Folder learn_home(const std::filesystem::path& path) {
  auto opened = platform::folder_open(path);
  // A default Folder when opening fails, so the write tests exercise the "no folder" path rather
  // than failing here.
  return opened ? std::move(*opened) : platform::Folder();
}

// At most three report-*.bin files are kept. The lowest-numbered one is removed when a fourth
// arrives, and other files such as notes.txt are left alone.
TEST(LearnReport, WriteKeepsAtMostThree) {
  testing::LogCapture log;
  testing::TempDir dir;
  const auto folder = dir.path / "learn";
  std::filesystem::create_directories(folder);
  for (const char* n : {"report-1700000001.bin", "report-1700000002.bin", "report-1700000003.bin", "notes.txt"})
    std::ofstream(folder / n) << "x";
  LearnReport r{7, 300, 99, {}};
  ASSERT_TRUE(learn_report_write(learn_home(dir.path), r, 1700000004));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "report-1700000002.bin", "report-1700000003.bin",
                                             "report-1700000004.bin"}));
  EXPECT_EQ(testing::read_file(folder / "report-1700000004.bin"), learn_report_encode(r));
  EXPECT_TRUE(
      log.has("字典学习:本周期 top-N 已落盘,等 QF 上送主控 operation=\"learn_report\" patterns=0 bytes=57 "
              "period_secs=300 seen=99"));
}

// A regular file named "learn" blocks the folder, and a default Folder has nowhere to create it.
// Both cases are logged as mkdir_failed.
TEST(LearnReport, FolderThatCannotBeMadeIsReported) {
  testing::LogCapture log;
  testing::TempDir dir;
  dir.write("learn", Bytes(1, 0));  // a file where the folder goes
  EXPECT_FALSE(learn_report_write(learn_home(dir.path), LearnReport{}, 1));
  EXPECT_TRUE(log.has("operation=\"learn_report\" result=\"mkdir_failed\" error="));
  log.lines.clear();
  EXPECT_FALSE(learn_report_write(platform::Folder(), LearnReport{}, 1));  // no status folder
  EXPECT_TRUE(log.has("operation=\"learn_report\" result=\"mkdir_failed\" error="));
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The final name is taken by a non-empty directory. The rename fails and is logged, and the
// temporary file is deleted, so only that directory remains.
TEST(LearnReport, RenameFailureIsReportedAndTheTemporaryFileRemoved) {
  testing::LogCapture log;
  testing::TempDir dir;
  const auto in_the_way = dir.path / "learn" / "report-1700000005.bin";
  std::filesystem::create_directories(in_the_way);
  std::ofstream(in_the_way / "keep") << "x";  // a folder that is not empty cannot be replaced by a file
  EXPECT_FALSE(learn_report_write(learn_home(dir.path), LearnReport{7, 300, 99, {}}, 1700000005));
  EXPECT_TRUE(log.has("operation=\"learn_report\" result=\"rename_failed\" error="))
      << ::testing::PrintToString(log.lines);
  EXPECT_EQ(names_in(dir.path / "learn"), std::vector<std::string>{"report-1700000005.bin"});
}

// A link at "learn", or the status folder swapped for a link after it was
// opened: nothing is written where the link points, and the count of waiting
// reports does not read through it either.
TEST(LearnReport, NeverWrittenThroughALink) {
  testing::LogCapture log;
  testing::TempDir dir;
  const auto home = dir.path / "home", elsewhere = dir.path / "elsewhere";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(elsewhere / "learn");
  std::ofstream(elsewhere / "learn" / "report-1.bin") << "x";

  // "learn" as a symlink is refused outright, and pending reports are counted as 0 rather than
  // read through the link.
  std::filesystem::create_directory_symlink(elsewhere / "learn", home / "learn");
  platform::Folder opened = learn_home(home);
  EXPECT_FALSE(learn_report_write(opened, LearnReport{7, 300, 99, {}}, 1700000007));
  EXPECT_TRUE(log.has("operation=\"learn_report\" result=\"mkdir_failed\" error="));
  EXPECT_EQ(learn_pending_reports(opened), 0u);
  EXPECT_EQ(names_in(elsewhere / "learn"), std::vector<std::string>{"report-1.bin"});

  std::filesystem::remove(home / "learn");
  // The opened Folder still refers to the moved directory, not to the link now at the old path.
  // The report therefore lands in moved/learn and is counted there.
  std::filesystem::rename(home, dir.path / "moved");
  std::filesystem::create_directory_symlink(elsewhere, home);
  EXPECT_TRUE(learn_report_write(opened, LearnReport{7, 300, 99, {}}, 1700000008));
  EXPECT_EQ(names_in(elsewhere / "learn"), std::vector<std::string>{"report-1.bin"});
  EXPECT_EQ(names_in(dir.path / "moved" / "learn"), std::vector<std::string>{"report-1700000008.bin"});
  EXPECT_EQ(learn_pending_reports(opened), 1u);
}

// A report far larger than the tmpfs that holds the cache folder.
LearnReport large_report() {
  LearnReport r{7, 300, 99, {}};
  // Sixty-four 1024-byte random entries make about 64 KiB, far more than the 8 KiB tmpfs.
  for (unsigned i = 0; i < 64; ++i) {
    ReportEntry e;
    e.bytes = testing::random_bytes(1024, i);
    e.key = chunk_key(e.bytes);
    e.hits = 10;
    r.entries.push_back(e);
  }
  return r;
}

// Writes a report into `cache` with a full 8 KiB tmpfs mounted there, in a
// child process with a mount namespace of its own. Its result, the log lines
// and the names left in the learn folder come back as text, one per line.
std::string write_onto_full_tmpfs(const std::filesystem::path& cache) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The namespace and private propagation keep the tmpfs mount inside the child. The child's
    // results travel through the pipe because its memory is separate from the parent's.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=8k") != 0) {
      out = fmt::format("mount failed: {}\n", std::strerror(errno));
    } else {
      testing::LogCapture log;
      const bool ok = learn_report_write(learn_home(cache), large_report(), 1700000006);
      out = fmt::format("written={}\n", ok);
      for (const auto& l : log.lines) out += l + "\n";
      for (const auto& n : names_in(cache / "learn")) out += "in learn/: " + n + "\n";
    }
    [[maybe_unused]] auto w = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which arrives once the child has exited, then reaps the child.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(LearnReport, WriteFailureOnAFullDiskIsReportedAndTheTemporaryFileRemoved) {
  // Mounting requires root; the test is skipped otherwise.
  QF_REQUIRE_ROOT();  // mounting a tmpfs in a mount namespace of our own
  testing::TempDir dir;
  const std::string out = write_onto_full_tmpfs(dir.path);
  EXPECT_NE(out.find("written=false\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find(fmt::format("operation=\"learn_report\" result=\"write_failed\" error=\"{}\"", std::strerror(ENOSPC))),
      std::string::npos)
      << out;
  // Neither the temporary file nor a report may be left in learn/.
  EXPECT_EQ(out.find("in learn/: "), std::string::npos) << out;  // neither the temporary file nor a report
}

bool thread_named_now(const std::string& name) {
  // Each thread's name is in its comm file under /proc/self/task.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return true;
  }
  return false;
}

// The thread names itself as it starts: give it a moment.
bool thread_named(const std::string& name) {
  // Polls every 10 ms for up to 6000 tries, about 60 seconds.
  for (int i = 0; i < 6000; ++i) {
    if (thread_named_now(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// With shift 0 every offer reaches the ring, and chunks qualify after 3 hits. Four 1200-byte flows
// are offered repeatedly until at least 8 entries qualify, or 120 seconds pass.
TEST(Learner, LearnsSyntheticTrafficAndWritesAVerifiableReport) {
  LearnConfig cfg;
  cfg.sample_shift = 0;
  cfg.min_hits = 3;
  cfg.slots = 64;
  Learner l = learn_start(cfg);
  ASSERT_TRUE(l.thread.joinable());
  EXPECT_TRUE(thread_named("qf-mesh-learn"));
  // Recurring request packets, offered the way the engine does.
  std::vector<Bytes> flows;
  for (unsigned s = 1; s <= 4; ++s) flows.push_back(testing::text_packet(1200, s));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (learn_qualified_count(l) < 8 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& f : flows) learn_offer(*l.sampler, f);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(learn_qualified_count(l), 8u);
  auto [entries, bytes] = learn_table_stats(l);
  EXPECT_GT(entries, 0u);
  EXPECT_GT(bytes, 0u);
  const std::uint64_t seen = l.sampler->seen;
  LearnReport report{42, 300, seen, learn_take_report(l)};
  EXPECT_GE(report.entries.size(), 8u);
  // Taking the report empties the table, and every entry taken meets min_hits.
  EXPECT_EQ(learn_table_stats(l).first, 0u);
  for (const auto& e : report.entries) EXPECT_GE(e.guaranteed(), 3u);

  testing::TempDir dir;
  ASSERT_TRUE(learn_report_write(learn_home(dir.path), report, 1800000000));
  const auto file = dir.path / "learn" / "report-1800000000.bin";
  Bytes written = testing::read_file(file);
  auto body = dir.write("body", Bytes(written.begin(), written.end() - 32));
  EXPECT_EQ(qf::test::sh_out("b3sum --no-names " + body.string()).substr(0, 64), hex(std::span(written).last(32)));
  learner_stop(l);
  EXPECT_FALSE(l.thread.joinable());
  EXPECT_GT(l.sampler->ring->sampled, 0u);
  // With shift 0, each packet seen ends up exactly once as sampled, dropped_full or dropped_busy.
  // No offers follow the capture of `seen`, so the sum must match.
  EXPECT_EQ(l.sampler->ring->sampled + l.sampler->ring->dropped_full + l.sampler->ring->dropped_busy, seen);
}

// The spawn function throws, so there is no thread, but offers still go into the default 64-slot
// ring. With nothing draining it, 100 offers give 64 sampled and 36 dropped_full.
TEST(Learner, ThreadThatCannotStartLeavesAWorkingSampler) {
  testing::LogCapture log;
  LearnConfig cfg;
  cfg.sample_shift = 0;
  Learner l = learn_start(cfg, [](auto, auto, auto, LearnConfig) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_FALSE(l.thread.joinable());
  EXPECT_TRUE(log.has("operation=\"learn_start\" result=\"thread_spawn_failed\""));
  for (int i = 0; i < 100; ++i) learn_offer(*l.sampler, Bytes(100, 1));
  EXPECT_EQ(l.sampler->ring->sampled, 64u);
  EXPECT_EQ(l.sampler->ring->dropped_full, 36u);
  EXPECT_TRUE(learn_take_report(l).empty());
}

}  // namespace
}  // namespace qf::mesh0

namespace qf::mesh0 {
namespace {

TEST(Learner, ReportIsWrittenOncePerPeriodWithStatus) {
  testing::LogCapture log;
  testing::TempDir dir;
  LearnConfig cfg;
  cfg.sample_shift = 0;
  cfg.period_secs = 300;
  // The spawn returns an empty thread, so this test drives learn_round itself and controls the
  // clock through the times it passes.
  Learner l = learn_start(cfg, [](auto, auto, auto, LearnConfig) { return std::thread(); });
  SampleRing spare = sample_ring_new(l.config.slots);
  for (int i = 0; i < 10; ++i) learn_offer(*l.sampler, testing::text_packet(300, 1));
  learn_round(*l.sampler->ring, spare, *l.table, l.config.entropy_skip);
  const auto start = l.last_report;

  auto status = learn_status_json(l, start + std::chrono::seconds(299), learn_home(dir.path));
  EXPECT_EQ(status["elapsed_secs"], 299);
  EXPECT_EQ(status["period_secs"], 300);
  EXPECT_EQ(status["seen"], 10);
  EXPECT_EQ(status["sampled"], 10);
  // The default min_hits of 8 applies here.
  EXPECT_EQ(status["ready"], 2);  // the same packet ten times: both of its chunks reach 8 hits
  EXPECT_GT(status["entries"].get<int>(), 0);
  EXPECT_EQ(status["pending_reports"], 0);
  EXPECT_EQ(status.size(), 10u);

  // At 299 seconds the period of 300 has not passed; at 301 it has, and the file is named after
  // the given wall time, 1000.
  EXPECT_FALSE(learn_report_if_due(l, 0x1'0000'0007, learn_home(dir.path), start + std::chrono::seconds(299), 1000));
  EXPECT_TRUE(learn_report_if_due(l, 0x1'0000'0007, learn_home(dir.path), start + std::chrono::seconds(301), 1000));
  Bytes file = testing::read_file(dir.path / "learn" / "report-1000.bin");
  ASSERT_GE(file.size(), 57u);
  EXPECT_EQ(file[5], 7);  // low 32 bits of the node id
  EXPECT_EQ(file[6], 0);
  // 301 = 0x012D, so the period field records the elapsed time, not the configured 300.
  EXPECT_EQ(file[9], 45);  // 301 seconds
  EXPECT_EQ(file[10], 1);
  EXPECT_EQ(file[13], 10);  // packets seen by the gate
  EXPECT_EQ(file[21], 2);   // two qualifying entries
  EXPECT_EQ(learn_table_stats(l).first, 0u);
  EXPECT_EQ(learn_status_json(l, start + std::chrono::seconds(302), learn_home(dir.path))["pending_reports"], 1);
  // After a write the table is empty and the period restarts, so the next call at 302 seconds is
  // not due.
  EXPECT_FALSE(learn_report_if_due(l, 7, learn_home(dir.path), start + std::chrono::seconds(302), 1001));
}

}  // namespace
}  // namespace qf::mesh0
