#pragma once
// Test support of the client operations: a state directory of its own for
// every test, through QFC_HOME, a device logged in to the test controller,
// and the error text of a result.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "client/ops/login.hpp"
#include "tests/client/test_peers.hpp"

namespace qf::test {

// What a device revoked by the administrator is told: on the first report,
// and on the second, which clears the login.
inline constexpr const char* kFirstStrike = "设备已被管理员吊销(第 1 次,下一轮再确认一次才会清登录态)";
inline constexpr const char* kCleared = "设备已被管理员吊销 —— 本地登录态已清除,请重新登录把这台设备重新登记一次";

// QFC_HOME is `dir` (root/state) while the test runs; `root`, a folder named
// after the process and the test, goes with everything in it afterwards.
struct StateDirTest : ::testing::Test {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      (std::string("qf-") + ::testing::UnitTest::GetInstance()->current_test_suite()->name() + "-" +
       std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::path dir = root / "state";

  void SetUp() override {
    std::filesystem::create_directories(dir);
    ::setenv("QFC_HOME", dir.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QFC_HOME");
    std::filesystem::remove_all(root);
  }
};

// A device of this test's state directory logged in to its own test
// controller as "alice".
struct LoggedInTest : StateDirTest {
  std::unique_ptr<TestController> ctl = std::make_unique<TestController>();
  client::State state;

  void SetUp() override {
    StateDirTest::SetUp();
    client::LoginRequest rq;
    rq.server = ctl->url();
    rq.user = "alice";
    rq.password = "correct horse";
    rq.device_name = "desk (windows)";
    rq.fingerprint = ctl->fingerprint();
    auto s = client::client_login(rq);
    ASSERT_TRUE(s) << s.error();
    state = *s;
  }
};

// The error text, or "<success>" (never .error() of a success).
template <class T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? std::string("<success>") : r.error();
}

}  // namespace qf::test
