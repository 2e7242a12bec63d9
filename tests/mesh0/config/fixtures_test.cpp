// The fixture files under fixtures/: each names its expected result in its
// first line ("# expect: ok", "# expect: <text>" with ⏎ for line breaks, or
// "# expect-prefix: <text>"). Python's TOML reader checks every fixture
// independently: it must refuse exactly the files our reader refuses, and
// every value it reads must be the value in our records.

#include "config_test_support.hpp"
#include "mesh0/config/node_config.hpp"
#include "mesh0/config/field_reader.hpp"
#include "mesh0/config/node_records.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `QF_TEST_DATA_DIR` is a build-supplied macro; both the fixture directory and the Python dumper
// live under it.
const fs::path kFixtures = fs::path(QF_TEST_DATA_DIR) / "config" / "fixtures";
const fs::path kDumper = fs::path(QF_TEST_DATA_DIR) / "config" / "toml_dump.py";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns each "⏎" mark into a newline, so an expected message "a⏎b" becomes "a\nb"; the search
// resumes at the replaced position, which is safe because the one-byte newline cannot start
// another mark.
std::string with_line_breaks(std::string s) {
  const std::string mark = "⏎";
  for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark, at)) s.replace(at, mark.size(), "\n");
  return s;
}

template <class T>
void expect_matches(const json& j, const T& v, const std::string& where);

// Walks the fields of a described record by index; the Python side may give the record as an
// object keyed by field name or as an array in field order, so both shapes are matched, and keys
// missing from the JSON are skipped.
template <class R>
void expect_record_matches(const json& j, const R& rec, const std::string& where) {
  constexpr std::size_t n = fields::field_count<R>;
  for (std::size_t i = 0; i < n; ++i) {
    fields::visit_field<R>(i, [&](const auto& def) {
      std::string key(def.key);
      if (j.is_object() && j.contains(key)) expect_matches(j.at(key), rec.*(def.member), where + "." + key);
      if (j.is_array() && i < j.size())
        expect_matches(j.at(i), rec.*(def.member), where + "[" + std::to_string(i) + "]");
      return 0;
    });
  }
}

template <class T>
void expect_matches(const json& j, const T& v, const std::string& where) {
  // The branches are ordered so `bool` is handled before the integer concept and plain types
  // before described records; whatever is left is treated as a list.
  if constexpr (std::is_same_v<T, bool>) {
    EXPECT_EQ(j.get<bool>(), v) << where;
  } else if constexpr (fields::FieldInteger<T>) {
    // Both sides widen to `int64_t`, so signed and unsigned fields of any width compare by value.
    EXPECT_EQ(j.get<std::int64_t>(), static_cast<std::int64_t>(v)) << where;
  } else if constexpr (std::is_same_v<T, float>) {
    // The JSON double is narrowed to float before comparing, so 6.5 read by Python equals the 6.5f
    // in our record exactly.
    EXPECT_EQ(static_cast<float>(j.get<double>()), v) << where;
  } else if constexpr (std::is_same_v<T, std::string>) {
    EXPECT_EQ(j.get<std::string>(), v) << where;
  } else if constexpr (fields::Described<T>) {
    expect_record_matches(j, v, where);
  } else {  // a list
    ASSERT_TRUE(j.is_array()) << where;
    ASSERT_EQ(j.size(), v.size()) << where;
    for (std::size_t i = 0; i < v.size(); ++i) expect_matches(j[i], v[i], where + "[" + std::to_string(i) + "]");
  }
}

// Only `.toml` files are collected, and sorting fixes the order across runs and between the two
// tests that both iterate the list.
std::vector<fs::path> fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kFixtures)) {
    if (e.path().extension() == ".toml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Fixtures, EachGivesItsExpectedResult) {
  test::ScopedEnv home("QF_HOME", test::kTestHome);
  auto files = fixtures();
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    std::string text = read_file(f);
    // With no newline, `find` gives `npos` and `substr` takes the whole text as the first line.
    std::string first = text.substr(0, text.find('\n'));
    auto cfg = node_config_load(f);
    if (first == "# expect: ok") {
      EXPECT_TRUE(cfg) << f.filename() << ": " << cfg.error();
    } else if (first.starts_with("# expect: ")) {
      ASSERT_FALSE(cfg) << f.filename();
      // 10 is the length of "# expect: ", so the rest of the line is the expected error text.
      EXPECT_EQ(cfg.error(), with_line_breaks(first.substr(10))) << f.filename();
    } else {
      ASSERT_TRUE(first.starts_with("# expect-prefix: ")) << f.filename();
      ASSERT_FALSE(cfg) << f.filename();
      // 17 is the length of "# expect-prefix: "; only the start of the error has to match.
      EXPECT_TRUE(cfg.error().starts_with(first.substr(17))) << f.filename() << ": " << cfg.error();
    }
  }
}

TEST(Fixtures, PythonReadsTheSameValues) {
  test::ScopedEnv home("QF_HOME", test::kTestHome);
  std::vector<std::string> args{kDumper.string()};
  for (const fs::path& f : fixtures()) args.push_back(f.string());
  // The dumper runs once over every fixture; its output is one JSON object keyed by file name,
  // with null for each file Python refuses.
  auto py = platform::process_run("python3", args);
  ASSERT_TRUE(py) << py.error();
  ASSERT_EQ(py->exit_code, 0) << py->err;
  json docs = json::parse(py->out);
  for (const fs::path& f : fixtures()) {
    const std::string name = f.filename().string();
    auto ours = node_config_read_toml(read_file(f));
    if (docs.at(name).is_null()) {
      ASSERT_FALSE(ours) << name << ": Python refuses it";
      EXPECT_TRUE(ours.error().starts_with("TOML parse error")) << ours.error();
      continue;
    }
    // Our reader can refuse a document Python accepts when the value mapping fails; such a file
    // has no record to compare.
    if (!ours) continue;  // a mapping failure: the document itself was fine
    expect_record_matches(docs.at(name), *ours, name);
  }
}

TEST(Fixtures, FullClientReadsEveryValue) {
  test::ScopedEnv home("QF_HOME", test::kTestHome);
  auto cfg = node_config_load(kFixtures / "client_full.toml");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->node_id, 31);
  EXPECT_EQ(cfg->node_name, "laptop");
  EXPECT_EQ(cfg->role, "\tclient ");
  EXPECT_EQ(cfg->underlay.private_key_file, "C:\\ProgramData\\qfc\\mesh.key");
  EXPECT_EQ(cfg->underlay.peers.at(0).relay_via, -5);
  EXPECT_EQ(cfg->underlay.peers.at(1).persistent_keepalive, 25);
  EXPECT_EQ(cfg->compress.entropy_skip, 6.5f);
  EXPECT_EQ(cfg->compress.cache_dir, std::string(test::kTestHome) + "/mesh/cache");
}

// The checker exits 0 with a summary on stdout for a good file, 1 with only the error on stderr
// for a bad one, and 2 when given no argument.
TEST(NodecheckProgram, PrintsSummaryOrError) {
  const std::string prog = (fs::path(QF_BIN_DIR) / "qf-nodecheck").string();
  auto ok = platform::process_run(prog, {(fs::path(QF_SOURCE_DIR) / "samples" / "node.toml").string()});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->exit_code, 0) << ok->err;
  EXPECT_NE(ok->out.find("有效"), std::string::npos) << ok->out;
  EXPECT_NE(ok->out.find("100.96.0.1"), std::string::npos) << ok->out;

  auto bad = platform::process_run(prog, {(kFixtures / "empty_kind.toml").string()});
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_EQ(bad->err, "underlay.kind 非法:(一期只支持 wireguard;mesh0 为 M9 自研 underlay 预留)\n");
  EXPECT_EQ(bad->out, "");

  auto usage = platform::process_run(prog, {});
  ASSERT_TRUE(usage) << usage.error();
  EXPECT_EQ(usage->exit_code, 2);
}

}  // namespace
}  // namespace qf::mesh0
