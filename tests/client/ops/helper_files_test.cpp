// The helper's control files: poke and stop writes (never through a link),
// their removal, and the reading of the status file.

#include "client/ops/helper_files.hpp"

#include "client/ops/bilingual_text.hpp"
#include "tests/client/test_peers.hpp"
#include "tests/support/node_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qf::client {
namespace {

namespace fs = std::filesystem;

using qf::test::slurp;

// Binary mode writes the text byte for byte, which the status-file cases with odd bytes need.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Wall-clock nanoseconds since the epoch, the same scale as the number in a written poke.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Each test gets its own temporary directory, removed afterwards.
struct HelperFiles : ::testing::Test {
  fs::path dir = qf::test::make_temp_dir("helper");
  void TearDown() override { fs::remove_all(dir); }
};

// The only test that pokes: the sequence starts at 0 in this process.
TEST_F(HelperFiles, PokesCarryTheSequence) {
  // The text is "<run id> <number>-<sequence>", with the sequence counting up on each call in this
  // process.
  EXPECT_EQ(helper_poke_text("run-A", 1234), "run-A 1234-0");
  EXPECT_EQ(helper_poke_text("run-A", 1234), "run-A 1234-1");
  const auto before = now_ns();
  // The third poke in this process, so it must end in "-2" and carry a time between before and
  // after.
  ASSERT_TRUE(helper_poke_write(dir, "run-A"));
  const auto after = now_ns();
  const std::string text = slurp(dir / "qfc-helper.poke");
  ASSERT_TRUE(text.starts_with("run-A ") && text.ends_with("-2")) << text;
  // Cuts "run-A " (6 characters) from the front and "-2" (2 characters) from the end, leaving the
  // time.
  const auto nanos = std::stoull(text.substr(6, text.size() - 8));
  EXPECT_GE(nanos, before);
  EXPECT_LE(nanos, after);

  // A link at the name is refused and its target left alone.
  put(dir / "target", "keep");
  fs::remove(dir / "qfc-helper.poke");
  fs::create_symlink(dir / "target", dir / "qfc-helper.poke");
  const std::string p = (dir / "qfc-helper.poke").string();
  // The reason text expected when the last path component is a symbolic link.
  const std::string why = "Too many levels of symbolic links (os error 40)";
  auto r = helper_poke_write(dir, "run-A");
  ASSERT_FALSE(r);
  // Each error comes in both languages, the Chinese text, then " / ", then the English text, with
  // the path and reason in each half.
  EXPECT_EQ(r.error(), "写叫醒请求 " + p + " 失败:" + why + " / failed to write poke request " + p + ": " + why);
  EXPECT_EQ(slurp(dir / "target"), "keep");
}

TEST_F(HelperFiles, StopWriteTruncatesAndRefusesLinksAndFifos) {
  put(dir / "qfc-helper.stop", std::string(100, 'x'));
  ASSERT_TRUE(helper_stop_write(dir, "run-B"));
  // The 100 older bytes are gone, so the write truncates instead of overwriting in place.
  EXPECT_EQ(slurp(dir / "qfc-helper.stop"), "run-B");

  fs::remove(dir / "qfc-helper.stop");
  put(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "qfc-helper.stop");
  const std::string p = (dir / "qfc-helper.stop").string();
  const std::string why = "Too many levels of symbolic links (os error 40)";
  EXPECT_EQ(helper_stop_write(dir, "run-B").error(),
            "写停止请求 " + p + " 失败:" + why + " / failed to write stop request " + p + ": " + why);
  EXPECT_EQ(slurp(dir / "target"), "keep");

  fs::remove(dir / "qfc-helper.stop");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  auto fifo = helper_stop_write(dir, "run-B");  // no reader: fails at once instead of waiting
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().starts_with("写停止请求 " + p + " 失败:No such device or address")) << fifo.error();

  // A missing directory fails with the not-found reason in both halves.
  auto missing = helper_stop_write(dir / "gone", "run-B");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory (os error 2) / failed to write stop request"),
            std::string::npos)
      << missing.error();
}

TEST_F(HelperFiles, RemovalIgnoresEverything) {
  // Removing files that do not exist, even in a missing directory, returns quietly.
  helper_poke_remove(dir);
  helper_stop_remove(dir / "gone");
  put(dir / "qfc-helper.poke", "a");
  put(dir / "qfc-helper.stop", "b");
  helper_poke_remove(dir);
  // Each remove touches only its own file.
  EXPECT_FALSE(fs::exists(dir / "qfc-helper.poke"));
  EXPECT_TRUE(fs::exists(dir / "qfc-helper.stop"));
  helper_stop_remove(dir);
  EXPECT_FALSE(fs::exists(dir / "qfc-helper.stop"));
}

// Every known field plus an unknown "future" member, which the loader ignores.
const std::string kValid =
    R"({"run_id":"Run-1","pid":4242,"phase":"running","error":"e","maps":[{"id":1}],"map_stats":{"active":2},)"
    R"("log":["a","b"],"updated":99,"future":[1]})";

TEST_F(HelperFiles, StatusFileTable) {
  const fs::path file = dir / "qfc-helper-status.json";
  HelperStatus full;
  full.run_id = "Run-1";
  full.pid = 4242;
  full.phase = "running";
  full.error = "e";
  full.maps = {Json{{"id", 1}}};
  full.map_stats = Json{{"active", 2}};
  full.log = {"a", "b"};
  full.updated = 99;
  HelperStatus bare;
  bare.run_id = "Run-1";
  bare.pid = 7;
  bare.phase = "authorizing";

  // Pads with spaces to exactly 1048576 bytes: trailing whitespace is accepted at the limit, and
  // one byte more is refused.
  std::string at_limit = kValid + std::string(1048576 - kValid.size(), ' ');
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::optional<HelperStatus> result;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"valid", kValid, full},
      {"exactly 1 MiB", at_limit, full},
      {"one byte more", at_limit + " ", std::nullopt},
      {"other run id by case", R"({"run_id":"run-1","pid":7,"phase":"x"})", std::nullopt},
      {"defaults", R"({"run_id":"Run-1","pid":7,"phase":"authorizing"})", bare},
      {"array", R"(["Run-1",7,"authorizing"])", bare},
      {"array too short", R"(["Run-1",7])", std::nullopt},
      {"array too long", R"(["Run-1",7,"a","",[],null,[],0,1])", std::nullopt},
      {"no pid", R"({"run_id":"Run-1","phase":"x"})", std::nullopt},
      {"pid negative", R"({"run_id":"Run-1","pid":-1,"phase":"x"})", std::nullopt},
      {"pid beyond 32 bits", R"({"run_id":"Run-1","pid":4294967296,"phase":"x"})", std::nullopt},
      {"pid as text", R"({"run_id":"Run-1","pid":"7","phase":"x"})", std::nullopt},
      {"updated negative", R"({"run_id":"Run-1","pid":7,"phase":"x","updated":-1})", std::nullopt},
      {"maps not a list", R"({"run_id":"Run-1","pid":7,"phase":"x","maps":{}})", std::nullopt},
      {"log of numbers", R"({"run_id":"Run-1","pid":7,"phase":"x","log":[1]})", std::nullopt},
      {"member twice", R"({"run_id":"Run-1","pid":7,"pid":8,"phase":"x"})", std::nullopt},
      {"garbage after", R"({"run_id":"Run-1","pid":7,"phase":"x"} x)", std::nullopt},
      {"partial write", kValid.substr(0, 40), std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + kValid, std::nullopt},
      {"not UTF-8", R"({"run_id":"Run-1","pid":7,"phase":"x","error":")" + std::string("\xFF") + "\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Removed before each case so "no file" is truly absent and no earlier content leaks in.
    fs::remove(file);
    if (c.content) put(file, *c.content);
    EXPECT_EQ(helper_status_load(dir, "Run-1"), c.result) << c.name;
  }

  // A link to a valid file, a directory and a FIFO give nothing.
  fs::remove(file);
  put(dir / "real.json", kValid);
  fs::create_symlink(dir / "real.json", file);
  EXPECT_EQ(helper_status_load(dir, "Run-1"), std::nullopt);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(helper_status_load(dir, "Run-1"), std::nullopt);
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // A FIFO with no writer still returns at once instead of blocking the test.
  EXPECT_EQ(helper_status_load(dir, "Run-1"), std::nullopt);
}

TEST(HelperStatus, FieldIndexAndTexts) {
  const char* names[] = {"run_id", "pid", "phase", "error", "maps", "map_stats", "log", "updated"};
  // The index order is the position in the array form; names match exactly, case included.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(helper_status_field_index(names[i]), i);
  EXPECT_EQ(helper_status_field_index("Pid"), std::nullopt);
  EXPECT_EQ(helper_status_field_index(""), std::nullopt);
  // An empty array has fewer than the three required entries.
  EXPECT_FALSE(helper_status_from_slice("[]").has_value());
  // bilingual_text joins with " / " and trims neither side.
  EXPECT_EQ(bilingual_text(" 中文 ", " English "), " 中文  /  English ");
  EXPECT_EQ(bilingual_text("", ""), " / ");
}

}  // namespace
}  // namespace qf::client
