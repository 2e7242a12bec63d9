#pragma once
// Real peers for the controller-client tests: the Python stand-in controller
// (tests/client/controller.py) and `openssl s_server`, each started on
// 127.0.0.1 with ports chosen by the kernel, and stopped with the fixture.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace qf::test {

// A child process whose standard output we read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of output that contains `needle` (empty after the timeout,
  // a guard against a hang: a busy machine may take many seconds to start a
  // Python or OpenSSL peer).
  std::string wait_line(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
        continue;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string templ = (std::filesystem::temp_directory_path() / ("qf-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// Plain HTTP to the controller's control port.
inline nlohmann::json http_json(const std::string& url, const nlohmann::json* body) {
  CURL* h = curl_easy_init();
  std::string out, payload = body ? body->dump() : std::string();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* o) {
        static_cast<std::string*>(o)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("control call failed: ") + curl_easy_strerror(rc));
  return nlohmann::json::parse(out);
}

// The stand-in controller.
class TestController {
 public:
  explicit TestController(const std::vector<std::string>& users = {"alice:correct horse"})
      : dir_(make_temp_dir("ctl")) {
    // Debian's interpreter with its python3-cryptography package.
    std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv = {python, std::string(QF_SOURCE_DIR) + "/tests/client/controller.py", "--dir",
                                     dir_.string()};
    for (const auto& u : users) {
      argv.push_back("--user");
      argv.push_back(u);
    }
    child_ = std::make_unique<Child>(argv);
    std::string line = child_->wait_line("control_port");
    if (line.empty()) throw std::runtime_error("controller did not start");
    info_ = nlohmann::json::parse(line);
  }
  ~TestController() {
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }
  int port() const { return info_["port"].get<int>(); }
  std::string fingerprint() const { return info_["fingerprint"]; }
  std::string fingerprint2() const { return info_["fingerprint2"]; }
  std::string cert_path() const { return info_["cert"]; }
  std::string key_path() const { return info_["key"]; }
  const nlohmann::json& info() const { return info_; }

  nlohmann::json get(const std::string& path) const { return http_json(control(path), nullptr); }
  nlohmann::json post(const std::string& path, const nlohmann::json& body) const {
    return http_json(control(path), &body);
  }
  nlohmann::json requests() const { return get("/requests"); }
  // How many times the client called `op` (e.g. "maps/list").
  int calls(std::string_view op) const {
    int n = 0;
    for (const auto& r : requests())
      if (r["path"] == "/api/mesh-client/v1/" + std::string(op)) ++n;
    return n;
  }
  // The record of the streamed reply of `bytes` on `op` ("stream" fault),
  // once the controller has written it all or the client has gone (null
  // after 60 seconds, a guard against a hang).
  nlohmann::json wait_stream(const std::string& op, std::size_t bytes) const {
    for (int i = 0; i < 1200; ++i) {
      for (const auto& s : get("/streams"))
        if (s["op"] == op && s["bytes"] == bytes) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }
  void faults(const nlohmann::json& f) const { post("/faults", f); }

 private:
  std::string control(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(info_["control_port"].get<int>()) + path;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Child> child_;
  nlohmann::json info_;
};

// `openssl s_server -www` with the given certificate and protocol option
// ("-tls1_2", "-tls1_3" or empty).
class OpensslServer {
 public:
  OpensslServer(const std::string& cert, const std::string& key, const std::string& version_flag) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     cert,      "-key",     key,       "-www"};
    if (!version_flag.empty()) argv.push_back(version_flag);
    child_ = std::make_unique<Child>(argv);
    std::string line = child_->wait_line("ACCEPT");
    auto colon = line.rfind(':');
    if (line.empty() || colon == std::string::npos) throw std::runtime_error("s_server did not start");
    port_ = std::stoi(line.substr(colon + 1));
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// What `openssl x509 -fingerprint -sha256` prints, as 64 lowercase digits.
inline std::string openssl_fingerprint(const std::string& cert) {
  std::string cmd = "openssl x509 -in '" + cert + "' -noout -fingerprint -sha256";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  std::string hex;
  auto eq = out.find('=');
  for (std::size_t i = eq == std::string::npos ? out.size() : eq + 1; i < out.size(); ++i)
    if (std::isxdigit(static_cast<unsigned char>(out[i]))) hex.push_back(static_cast<char>(std::tolower(out[i])));
  return hex;
}

}  // namespace qf::test
