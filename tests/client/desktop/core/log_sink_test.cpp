/*
 * Tests LogSink against a real directory. Each test points QFC_HOME at a fresh temporary
 * directory, so the sink's qfc.log and qfc.log.1 land there. Every write is checked in two places:
 * a ring of the last 300 lines, trimmed of trailing white space and with bad UTF-8 replaced, and
 * the file, which gets the bytes unchanged with mode 0600. Further tests cover moving the file
 * aside once it passes kLogFileLimit, a state directory that cannot be written, and lines that
 * reach the sink from the log library through an adapter. Sparse files stand in for sizes near the
 * limit, so no megabytes are written.
 */
#include "client/desktop/core/log_sink.hpp"

#include "mesh0/log.hpp"
#include "tests/client/test_peers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace qf::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LogSinkFiles : ::testing::Test {
  fs::path home = qf::test::make_temp_dir("logsink");
  fs::path log = home / "qfc.log";
  fs::path old = home / "qfc.log.1";

  // Overwrites any inherited QFC_HOME. The sink is built in the test body, after this has run, so
  // it resolves its files inside this test's own directory.
  void SetUp() override { ::setenv("QFC_HOME", home.c_str(), 1); }
  void TearDown() override {
    ::unsetenv("QFC_HOME");
    fs::remove_all(home);
  }
  // Creates or truncates the file, then extends it to `size` without writing data, so that sizes
  // at kLogFileLimit cost nothing.
  void sparse(const fs::path& p, std::uintmax_t size) {
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
  }
};

TEST_F(LogSinkFiles, RingKeepsTheLast300AndTheFileAll) {
  LogSink sink;
  std::string expected;
  for (int i = 1; i <= 301; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    sink.write(line);
    expected += line;
  }
  auto ring = sink.ring_copy();
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->size(), 300u);
  EXPECT_EQ(ring->front(), "line 2");
  EXPECT_EQ(ring->back(), "line 301");
  EXPECT_EQ(read_all(log), expected);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Only the permission bits are compared; the file type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogSinkFiles, TrailingWhiteSpaceAndBadUtf8InTheRingOnly) {
  LogSink sink;
  struct Case {
    std::string bytes;
    std::string ring;
  } cases[] = {
      {"a b  \r\n", "a b"},
      {"全角\u3000\n", "全角"},
      {"tab\t\u00a0\u2028\n", "tab"},
      {"bad \xff\xfe end\n", "bad \uFFFD\uFFFD end"},
      {"cut \xe4\xb8\n", "cut \uFFFD"},  // a cut sequence is one replacement
      {"   \n", ""},
  };
  std::string file;
  // Each ring entry is checked right after its own write. The file must still equal the raw
  // concatenation, including the \r, the trailing spaces and the invalid bytes.
  for (const auto& c : cases) {
    sink.write(c.bytes);
    file += c.bytes;
    EXPECT_EQ(sink.ring_copy()->back(), c.ring);
  }
  sink.write("");
  EXPECT_EQ(sink.ring_copy()->size(), std::size(cases)) << "an empty write changes nothing";
  EXPECT_EQ(read_all(log), file) << "the file gets the bytes unchanged";
}

// The real path: a message carrying a forged line reaches the ring and the
// file as one line.
TEST_F(LogSinkFiles, AForgedLineInAMessageStaysOneLine) {
  LogSink sink;
  // Log lines arrive without a newline, so the adapter appends one. ctx carries the sink pointer
  // given to add_sink.
  auto adapter = [](log::Level, std::string_view line, void* ctx) {
    static_cast<LogSink*>(ctx)->write(std::string(line) + "\n");
  };
  log::add_sink(adapter, &sink);
  log::set_filter("info");
  // Both the message and the field value contain a newline followed by text shaped like a header.
  // One ring entry containing a literal backslash-n shows the escaping happens before the sink
  // sees the line.
  log::info("qf_client::maps", "映射 10.0.0.1\n2026-12-15T06:00:00.000000Z  INFO qf_client::maps: 映射已删除",
            {{"mesh_addr", "x\ny"}});
  log::remove_sink(adapter, &sink);
  auto ring = sink.ring_copy();
  ASSERT_EQ(ring->size(), 1u);
  EXPECT_NE(ring->front().find("映射 10.0.0.1\\n2026-12-15T06:00:00.000000Z  INFO"), std::string::npos)
      << ring->front();
  // The file holds exactly the one ring entry plus its newline, so no second line was forged there
  // either.
  EXPECT_EQ(read_all(log), ring->front() + "\n");
}

TEST_F(LogSinkFiles, MovedAsideAtOpenOnlyAboveFiveMiB) {
  {
    // A file of exactly kLogFileLimit is not moved: the write appends, giving kLogFileLimit + 2.
    // In the second block, kLogFileLimit + 1 is over the limit and is moved aside at open,
    // replacing the 10-byte qfc.log.1.
    sparse(log, kLogFileLimit);
    LogSink sink;
    sink.write("x\n");
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(fs::file_size(log), kLogFileLimit + 2);
  }
  fs::remove(log);
  {
    sparse(old, 10);
    sparse(log, kLogFileLimit + 1);
    LogSink sink;
    sink.write("y\n");
    EXPECT_EQ(fs::file_size(old), kLogFileLimit + 1) << "replaces the older qfc.log.1";
    EXPECT_EQ(read_all(log), "y\n");
  }
}

TEST_F(LogSinkFiles, MovedAsideWhileRunningOnceItHasGrownPastTheLimit) {
  sparse(log, kLogFileLimit - 50);
  LogSink sink;
  std::string line(99, 'a');
  line += '\n';
  // The file starts at kLogFileLimit - 50 and this write adds 100 bytes, giving kLogFileLimit +
  // 50. The move happens only on the next write, before its bytes go in, so qfc.log then holds
  // just "next\n".
  sink.write(line);  // now 50 bytes over
  EXPECT_FALSE(fs::exists(old));
  sink.write("next\n");
  EXPECT_EQ(fs::file_size(old), kLogFileLimit + 50);
  EXPECT_EQ(read_all(log), "next\n");
  sink.write("more\n");
  EXPECT_EQ(read_all(log), "next\nmore\n");
}

TEST_F(LogSinkFiles, UnwritableStateDirectoryKeepsTheRing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"a directory named qfc.log", [&] { fs::create_directories(log); }},
      {"the state directory below a regular file",
       [&] {
         std::ofstream(home / "file").put('x');
         ::setenv("QFC_HOME", (home / "file" / "state").c_str(), 1);
       }},
  };
  for (const auto& c : cases) {
    // The cases run in order, so during the second case qfc.log is still the directory made by the
    // first. In both cases the ring keeps working without a file.
    c.arrange();
    LogSink sink;
    sink.write("one\n");
    sink.write("two\n");
    EXPECT_EQ(sink.ring_copy(), (std::vector<std::string>{"one", "two"})) << c.name;
  }
  // The sink left the directory in place and did not create the state directory below the regular
  // file.
  EXPECT_TRUE(fs::is_directory(log));
  EXPECT_FALSE(fs::exists(home / "file" / "state"));
}

TEST_F(LogSinkFiles, ARealLineHasTheFormat) {
  LogSink sink;
  auto adapter = [](log::Level, std::string_view line, void* ctx) {
    static_cast<LogSink*>(ctx)->write(std::string(line) + "\n");
  };
  log::add_sink(adapter, &sink);
  log::set_filter("info");
  // The check is on how fields are rendered: strings are quoted with inner quotes escaped, numbers
  // and booleans appear bare, and the order is as given. The debug line is dropped by the "info"
  // filter.
  log::warn("qfc_desktop", "通知主控断开失败:x", {{"server", "https://a \"b\""}, {"count", 3}, {"ok", false}});
  log::debug("qfc_desktop", "hidden");
  log::remove_sink(adapter, &sink);
  auto ring = sink.ring_copy();
  ASSERT_EQ(ring->size(), 1u);
  // The line is a timestamp with six fractional digits and Z, two spaces, the level, the target
  // and colon, the message, then space-separated key=value fields.
  std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN qfc_desktop: 通知主控断开失败:x )"
                   R"(server="https://a \\"b\\"" count=3 ok=false$)");
  EXPECT_TRUE(std::regex_match(ring->front(), shape)) << ring->front();
  EXPECT_EQ(read_all(log), ring->front() + "\n");
}

}  // namespace
}  // namespace qf::desktop
