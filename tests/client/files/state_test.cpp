#include "client/files/state.hpp"

#include "client/core/json_strict.hpp"
#include "client/core/json_text.hpp"
#include "client/files/state_dir.hpp"
#include "client/ops/mesh_key.hpp"

#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/node_process.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

// What this test program's threads hold through operator new, counted only
// while a thread asks for it (AllocPeak below); every allocation goes to
// malloc as ever. The sanitizer runtimes bring operator new and delete of
// their own, which a replacement here would mix with malloc and free: there
// nothing is replaced, and the bound on memory is not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QF_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QF_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef QF_COUNTS_ALLOCATIONS
#define QF_COUNTS_ALLOCATIONS 1
#endif

namespace {
thread_local bool t_alloc_counting = false;
thread_local std::int64_t t_alloc_live = 0;
thread_local std::int64_t t_alloc_peak = 0;
}  // namespace

#if QF_COUNTS_ALLOCATIONS
namespace {
void alloc_noted(void* p) {
  if (!t_alloc_counting || p == nullptr) return;
  t_alloc_live += static_cast<std::int64_t>(::malloc_usable_size(p));
  t_alloc_peak = std::max(t_alloc_peak, t_alloc_live);
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  alloc_noted(p);
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  if (t_alloc_counting && p != nullptr) t_alloc_live -= static_cast<std::int64_t>(::malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
#endif

namespace qf::client {
namespace {

namespace fs = std::filesystem;

// The most this thread held at once through operator new, above what it
// held when the count began.
class AllocPeak {
 public:
  AllocPeak() {
    t_alloc_live = t_alloc_peak = 0;
    t_alloc_counting = true;
  }
  ~AllocPeak() { t_alloc_counting = false; }
  std::uint64_t peak() const { return static_cast<std::uint64_t>(t_alloc_peak); }
};
using qf::test::slurp;

const std::string kEmptyText =
    "{\n"
    "  \"server\": \"\",\n"
    "  \"cert_fp\": \"\",\n"
    "  \"username\": \"\",\n"
    "  \"device_id\": 0,\n"
    "  \"device_token\": \"\",\n"
    "  \"wire_node_id\": 0,\n"
    "  \"tunnel_ip\": \"\",\n"
    "  \"public_key\": \"\",\n"
    "  \"device_name\": \"\",\n"
    "  \"last_member_id\": 0,\n"
    "  \"last_params\": null\n"
    "}";

struct StateFile : qf::test::StateDirTest {
  void plant(const std::string& text) { std::ofstream(dir / "state.json", std::ios::binary) << text; }
};

State sample() {
  State s;
  s.server = "https://ctl.example:8443";
  s.cert_fp = std::string(64, 'a');
  s.username = "张三";
  s.device_id = -5;
  s.device_token = "tok\"en\\\n\x01";
  s.wire_node_id = 2147483647;
  s.tunnel_ip = "10.77.0.13";
  s.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  s.device_name = "ann-pc (windows)";
  s.last_member_id = 7;
  s.last_params = Json::parse(R"({"routes":["10.0.0.0/8",3],"mtu":1400,"dns":[],"ext":{"z":{},"a":[{"y":1,"b":null}]},
    "note":"中文 é","f":1.5})");
  return s;
}

TEST_F(StateFile, MissingFileIsTheEmptyStateAndSavesAsTheFixedText) {
  auto s = state_load();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, State{});
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  ASSERT_TRUE(state_save(*s));
  EXPECT_EQ(slurp(dir / "state.json"), kEmptyText);

  fs::remove_all(dir);  // the directory missing as well
  EXPECT_EQ(state_load().value(), State{});
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StateFile, RoundTripAndFileMode) {
  ASSERT_TRUE(state_save(sample()));
  EXPECT_EQ(state_load().value(), sample());
  struct stat st;
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Python's json.dumps(indent=2, ensure_ascii=False) of the same record,
// members in field order and nested objects sorted, is the independent
// writer the file must equal byte for byte.
TEST_F(StateFile, TextEqualsPythonsJson) {
  ASSERT_TRUE(state_save(sample()));
  const char* script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "def srt(v):\n"
      "  if isinstance(v,dict): return {k:srt(v[k]) for k in sorted(v)}\n"
      "  if isinstance(v,list): return [srt(x) for x in v]\n"
      "  return v\n"
      "d['last_params']=srt(d['last_params'])\n"
      "sys.stdout.write(json.dumps(d,indent=2,ensure_ascii=False))\n";
  std::ofstream(dir / "dump.py") << script;
  std::string cmd = "python3 " + (dir / "dump.py").string() + " " + (dir / "state.json").string() + " > " +
                    (dir / "py.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(dir / "state.json"), slurp(dir / "py.json"));
  EXPECT_EQ(slurp(dir / "state.json").find("\\u5f20"), std::string::npos);  // Chinese written as UTF-8
}

TEST_F(StateFile, ReaderTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string detail;  // part of the reader's message
  } cases[] = {
      {R"({"server":"s"})", true, ""},
      {R"({"server":"s","device_id":-5})", true, ""},
      {R"({"server":"s","x":[1,2,{"y":null}]})", true, ""},
      {R"({"server":"s","last_params":null})", true, ""},
      {"{\"server\":\"s\"}\n\n \t\r\n", true, ""},
      {R"(["s","fp","u",1])", true, ""},
      {R"(["s","","",0,"",0,"","","",0,null])", true, ""},
      {R"({})", false, "server"},
      {R"([])", false, "invalid length"},
      {R"(["s","","",0,"",0,"","","",0,null,1])", false, "invalid length"},
      {R"({"server":"s","device_id":2147483648})", false, ""},
      {R"({"server":"s","device_id":1.0})", false, ""},
      {R"({"server":"s","username":null})", false, ""},
      {R"({"server":"s","server":"t"})", false, "server"},
      {R"({"server":"s","last_params":{"a":1,"a":2}})", false, "\"a\""},
      {R"({"server":"s"} {"server":"t"})", false, ""},
      {R"({"server":"s"} x)", false, ""},
      {"\xEF\xBB\xBF{\"server\":\"s\"}", false, "BOM"},
      {R"("s")", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = state_from_slice(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_NE(r.error().find(c.detail), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  auto only_server = state_from_slice(R"({"server":"s"})").value();
  State want;
  want.server = "s";
  EXPECT_EQ(only_server, want);
  EXPECT_EQ(state_from_slice(R"({"server":"s","device_id":-5})").value().device_id, -5);
  auto arr = state_from_slice(R"(["s","fp","u",1])").value();
  EXPECT_EQ(arr.cert_fp, "fp");
  EXPECT_EQ(arr.device_id, 1);
}

TEST_F(StateFile, LoadFailureTexts) {
  const std::string path = (dir / "state.json").string();
  plant("{}");
  auto r = state_load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(path + " 不是合法 JSON:")) << r.error();
  EXPECT_TRUE(r.error().ends_with("(可删掉它重新登录)"));
  EXPECT_NE(r.error().find("server"), std::string::npos);

  plant("{\"server\":\"\xff\"}");
  r = state_load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读 " + path + " 失败:")) << r.error();
  EXPECT_TRUE(r.error().ends_with("(目录可能是 sudo 建的,试试带 sudo 运行,或删掉它重新登录)"));

  fs::remove(dir / "state.json");
  fs::create_directory(dir / "state.json");
  r = state_load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读 " + path + " 失败:")) << r.error();
}

TEST_F(StateFile, FifoAndLinkAreRefusedWithoutBlocking) {
  const std::string path = (dir / "state.json").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto r = state_load();  // a blocking open would hang here
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读 " + path + " 失败:")) << r.error();
  fs::remove(path);
  std::ofstream(dir / "other.json") << R"({"server":"s"})";
  fs::create_symlink(dir / "other.json", path);
  EXPECT_FALSE(state_load());
}

// A state directory on another disk, reached through a link, is read
// through it; a link at a file's own name is refused with a text naming it.
TEST_F(StateFile, ALinkedDirectoryIsReadThroughAndALinkedFileNamed) {
  constexpr const char* kKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  plant(R"({"server":"https://ctl","device_token":"t"})");
  std::ofstream(dir / "mesh.key") << kKey << "\n";
  fs::create_directory_symlink(dir, root / "link");
  ::setenv("QFC_HOME", (root / "link").c_str(), 1);
  auto s = state_load();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->device_token, "t");
  auto key = mesh_key_load_or_create();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->private_key, kKey);

  ::setenv("QFC_HOME", dir.c_str(), 1);
  for (const char* name : {"state.json", "mesh.key"}) {
    fs::rename(dir / name, root / name);
    fs::create_symlink(root / name, dir / name);
  }
  auto refused_state = state_load();
  ASSERT_FALSE(refused_state);
  EXPECT_EQ(refused_state.error(), (dir / "state.json").string() + " 是符号链接,拒绝使用(状态目录里不允许链接)");
  auto refused_key = mesh_key_load_or_create();
  ASSERT_FALSE(refused_key);
  EXPECT_EQ(refused_key.error(), (dir / "mesh.key").string() + " 是符号链接,拒绝使用(状态目录里不允许链接)");
}

// One operation opens the state directory once: a link read through stays
// unwritable after it was swapped for a folder, and a folder opened as such
// is the one written after it was swapped for a link.
TEST_F(StateFile, AnOperationWritesOnlyTheDirectoryItOpened) {
  const fs::path other = root / "other", home = root / "home";
  fs::create_directory(other);
  std::ofstream(other / "state.json") << R"({"server":"https://ctl","device_token":"other's"})";
  const std::string others = slurp(other / "state.json");
  fs::create_directory_symlink(other, home);
  ::setenv("QFC_HOME", home.c_str(), 1);
  {
    StateDirOperation operation;
    auto loaded = state_load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->device_token, "other's");
    fs::remove(home);
    fs::create_directory(home);
    auto saved = state_save(*loaded);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), home.string() + " 是符号链接,拒绝使用(状态目录里不允许链接)");
    EXPECT_FALSE(mesh_key_load_or_create());
  }
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_EQ(slurp(other / "state.json"), others);

  // The other way round: opened as a folder, moved away and replaced by a
  // link before the save.
  std::ofstream(home / "state.json") << R"({"server":"https://ctl","device_token":"own"})";
  {
    StateDirOperation operation;
    auto loaded = state_load();
    ASSERT_TRUE(loaded) << loaded.error();
    fs::rename(home, root / "moved");
    fs::create_directory_symlink(other, home);
    loaded->device_token = "saved";
    ASSERT_TRUE(state_save(*loaded));
  }
  EXPECT_EQ(slurp(other / "state.json"), others);
  EXPECT_NE(slurp(root / "moved" / "state.json").find("\"saved\""), std::string::npos);
}

// A home path that reaches its folder through a link (the link itself, or a
// last component "." or ".." that a link leads elsewhere) is read through
// and never written; "." and ".." of real folders are those folders.
TEST_F(StateFile, AHomeReachedByAnotherNameIsReadOnly) {
  fs::create_directories(dir / "sub");
  fs::create_directories(root / "elsewhere/deep");
  std::ofstream(root / "elsewhere/state.json") << R"({"server":"https://ctl","device_token":"t"})";
  std::ofstream(dir / "state.json") << R"({"server":"https://ctl","device_token":"t"})";
  const std::string before = slurp(dir / "state.json");
  fs::create_directory_symlink(dir, root / "link");
  fs::create_directory_symlink(root / "elsewhere/deep", dir / "far");
  struct Case {
    fs::path home;
    bool writable;
    fs::path cwd = {};  // the current folder for a relative home
  } cases[] = {
      {dir, true},
      {dir.string() + "/", true},
      {root / "link", false},
      {(root / "link").string() + "/", false},
      {(root / "link").string() + "/.", false},
      {(root / "link").string() + "/./", false},
      {(root / "link").string() + "/sub/..", false},
      {(dir / "far").string() + "/..", false},  // the folder above the link's target
      {dir.string() + "/.", true},
      {dir.string() + "/./", true},
      {(dir / "sub").string() + "/..", true},
      {(dir / "sub").string() + "/./../.", true},
      {".", true, dir},
      {"./", true, dir},
      {"..", true, dir / "sub"},
      {"../", true, dir / "sub"},
      {"sub/..", true, dir},
      {"far/..", false, dir},
      {".", true, root / "link"},  // entered by its link, the real folder all the same
  };
  const fs::path cwd = fs::current_path();
  for (const auto& c : cases) {
    if (!c.cwd.empty()) {
      ASSERT_EQ(::chdir(c.cwd.c_str()), 0) << c.cwd;
    }
    ::setenv("QFC_HOME", c.home.c_str(), 1);
    auto loaded = state_load();
    ASSERT_TRUE(loaded) << c.home << ": " << loaded.error();
    EXPECT_EQ(loaded->device_token, "t") << c.home;
    loaded->device_token = "changed";
    auto saved = state_save(*loaded);
    EXPECT_EQ(saved.has_value(), c.writable) << c.home;
    if (!c.writable) {
      if (!saved) {
        EXPECT_EQ(saved.error(), c.home.string() + " 是符号链接,拒绝使用(状态目录里不允许链接)") << c.home;
      }
      EXPECT_EQ(slurp(dir / "state.json"), before) << c.home;
    }
    EXPECT_EQ(slurp(root / "elsewhere/state.json"), before) << c.home;
    std::ofstream(dir / "state.json", std::ios::trunc) << before;
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
  }
}

// Runs `saves` saves of `a` and of `b` at once, from two processes, in the
// folder `dir`; the first failure of each, if any, comes back as text.
std::string race_saves(const State& a, const State& b, int saves) {
  int gate[2];
  if (::pipe(gate) != 0) return "pipe failed";
  auto writer = [&](const State& s) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char go;
      if (::read(gate[0], &go, 1) != 0) ::_exit(3);  // both start when the gate closes
      for (int i = 0; i < saves; ++i) {
        if (auto saved = state_save(s); !saved) {
          std::fprintf(stderr, "save %d failed: %s\n", i, saved.error().c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    return child;
  };
  const pid_t first = writer(a), second = writer(b);
  ::close(gate[0]);
  ::close(gate[1]);
  std::string out;
  for (pid_t child : {first, second}) {
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      out += "a writer failed (status " + std::to_string(status) + ")\n";
  }
  return out;
}

// Two processes saving one home in a loop: no save fails (the name the
// other writer is just renaming over is still the file to replace, whatever
// its count of links says meanwhile), and the file ends as one of the two
// complete texts. On a tmpfs of a mount namespace of its own, where a save
// costs no disk flush, so that the writers meet often.
TEST_F(StateFile, TwoWritersNeverFailASave) {
  QF_REQUIRE_ROOT();  // mounting a tmpfs in a mount namespace of our own
  State a = sample(), b = sample();
  b.device_token = std::string(700, 'b');
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t host = ::fork();
  if (host == 0) {
    ::close(result[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
      out = std::string("mount failed: ") + std::strerror(errno) + "\n";
    } else {
      out = race_saves(a, b, 3000);
      const std::string text = slurp(dir / "state.json");
      if (text != state_to_text(a) && text != state_to_text(b))
        out += "state.json holds neither text: " + std::to_string(text.size()) + " bytes\n";
    }
    [[maybe_unused]] auto w = ::write(result[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(result[0]);
  ::waitpid(host, nullptr, 0);
  EXPECT_EQ(out, "");
}

// What a save writes, a load must read: a reply whose pretty-printed file
// passes the read limit is refused with the old file kept; a file at the
// limit is written and read back.
TEST_F(StateFile, ASaveStaysWithinWhatALoadReads) {
  State s;
  s.server = "https://ctl";
  ASSERT_TRUE(state_save(s));
  const std::string before = slurp(dir / "state.json");

  State big = s;
  big.last_params = Json::array();
  for (int i = 0; i < 3'000'000; ++i) big.last_params.push_back(0);  // 6 MB as sent, about 21 MB pretty
  ASSERT_LT(json_compact(big.last_params).size(), kStateFileLimit);
  auto r = state_save(big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with((dir / "state.json").string() + " 太大:要写 ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("字节,没有保存(原文件保持不变)")) << r.error();
  EXPECT_EQ(slurp(dir / "state.json"), before);

  State at_limit = s;
  at_limit.last_params = "";
  at_limit.last_params = std::string(kStateFileLimit - state_to_text(at_limit).size(), 'a');
  ASSERT_EQ(state_to_text(at_limit).size(), kStateFileLimit);
  ASSERT_TRUE(state_save(at_limit));
  auto back = state_load();
  ASSERT_TRUE(back) << back.error().substr(0, 200);
  EXPECT_EQ(*back, at_limit);
  at_limit.last_params = at_limit.last_params.get<std::string>() + "a";
  EXPECT_FALSE(state_save(at_limit));
  EXPECT_EQ(state_load().value(), *back);
}

// Refusing a record far too large to save costs about the limit in memory,
// not its whole text: the writer only counts what passes the limit.
TEST_F(StateFile, ATooLargeRecordIsRefusedWithoutBuildingItsText) {
  State s;
  s.server = "https://ctl";
  ASSERT_TRUE(state_save(s));
  const std::string before = slurp(dir / "state.json");
  State big = s;
  big.last_params = Json::array();
  for (int i = 0; i < 1'000'000; ++i) big.last_params.push_back(Json::array({0}));  // 4 MB as sent, 27 MB pretty
  std::expected<void, std::string> r;
  std::uint64_t peak = 0;
  {
    AllocPeak count;
    r = state_save(big);
    peak = count.peak();
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with((dir / "state.json").string() + " 太大:要写 ")) << r.error();
  EXPECT_EQ(slurp(dir / "state.json"), before);
  // The text up to the limit, and a growing string's spare room.
  if (QF_COUNTS_ALLOCATIONS) {
    EXPECT_LE(peak, 4 * kStateFileLimit);
  }

  const StateText counted = state_text_within(big, 1000);
  EXPECT_TRUE(counted.text.empty());
  EXPECT_EQ(counted.size, state_to_text(big).size());
  const StateText whole = state_text_within(s, before.size());
  EXPECT_EQ(whole.text, before);
  EXPECT_EQ(whole.size, before.size());
}

TEST_F(StateFile, LastParamsObjectsAreSortedAndUnknownMembersDropped) {
  plant(R"({"server":"s","extra":[1,2],"last_params":{"routes":["a"],"mtu":1400,"dns":[]}})");
  auto s = state_load().value();
  ASSERT_TRUE(state_save(s));
  auto text = slurp(dir / "state.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  auto dns = text.find("\"dns\""), mtu = text.find("\"mtu\""), routes = text.find("\"routes\"");
  EXPECT_TRUE(dns < mtu && mtu < routes) << text;
  EXPECT_NE(text.find("    \"dns\": [],\n"), std::string::npos) << text;
}

// A reply nested without limit must not crash the reader for good.
TEST_F(StateFile, DeepNestingIsRefused) {
  std::string deep = "{\"server\":\"s\",\"last_params\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  plant(deep);
  auto r = state_load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with((dir / "state.json").string() + " 不是合法 JSON:")) << r.error().substr(0, 200);
  // A reply at the bound still loads once stored.
  std::string at_bound =
      "{\"server\":\"s\",\"last_params\":" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') + "}";
  plant(at_bound);
  EXPECT_TRUE(state_load());
}

TEST(StateFieldIndex, Names) {
  const char* names[] = {"server",    "cert_fp",    "username",    "device_id",      "device_token", "wire_node_id",
                         "tunnel_ip", "public_key", "device_name", "last_member_id", "last_params"};
  for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(state_field_index(names[i]), i);
  EXPECT_EQ(state_field_index("Server"), std::nullopt);
  EXPECT_EQ(state_field_index(""), std::nullopt);
}

TEST(JsonStrict, DepthBound) {
  EXPECT_TRUE(json_parse_strict(std::string(64, '[') + std::string(64, ']')));
  auto deep = json_parse_strict(std::string(65, '[') + std::string(65, ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("64"), std::string::npos);
  EXPECT_FALSE(json_parse_strict(std::string(100000, '{')));
  EXPECT_FALSE(json_parse_bounded("[1e500]"));
  EXPECT_EQ(json_parse_bounded(R"({"a":1,"a":2})").value(), Json({{"a", 2}}));
  EXPECT_EQ(json_parse_bounded("\xEF\xBB\xBF[1]").value(), Json({1}));
  auto v = json_parse_strict(R"({"a":[1,{"b":[true,null,"x"]}],"c":{}})").value();
  EXPECT_EQ(v, Json::parse(R"({"a":[1,{"b":[true,null,"x"]}],"c":{}})"));
}

}  // namespace
}  // namespace qf::client
