/*
 * Installs, queries and removes a Windows scheduled task that runs the command-line client at
 * system start as SYSTEM, by running `schtasks` with arguments built around the task name.
 * Installing chooses the program, builds a quoted `connect --exit <member id>` command line,
 * deletes any old task, creates the new one and starts it. Querying reads the verbose listing back
 * into a member id and a full-tunnel flag. Failures of `schtasks` come back as text.
 */
#include "client/ops/autostart.hpp"

#include "client/files/state_dir.hpp"
#include "client/tunnel/console_output.hpp"
#include "mesh0/base/text.hpp"
#include "platform/exe_path.hpp"
#include "platform/process.hpp"
#include "platform/sys_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

namespace qf::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchtasks = "schtasks";

std::vector<std::string> task_args(std::initializer_list<std::string_view> head,
                                   std::initializer_list<std::string_view> tail = {}) {
  // The task name follows `head`, which in every caller ends with `/TN`, and precedes `tail`.
  std::vector<std::string> out(head.begin(), head.end());
  out.emplace_back(kAutostartTaskName);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::expected<fs::path, std::string> running_program() {
  auto p = platform::exe_path_checked();
  if (!p) return std::unexpected(platform::sys_error_text(p.error()));
  return *p;
}

std::string path_text(const fs::path& p) { return mesh0::utf8_lossy(p.string()); }

// A signed 32-bit decimal with an optional sign; nothing else.
std::int32_t member_id_read(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  // An empty word, a lone sign, any non-digit and any value outside the int32 range all read as 0.
  if (word.empty()) return 0;
  std::int64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    // The bound is max + 1 so that "-2147483648" survives until negation; "2147483648" passes here
    // and is rejected below.
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return 0;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(v);
}

AutostartStatus not_installed() {
  AutostartStatus s;
  s.detail = fmt::format("未安装(计划任务「{}」)", kAutostartTaskName);
  return s;
}

}  // namespace

std::expected<std::string, std::string> schtasks_run(std::span<const std::string> args) {
  auto r = platform::process_run_checked(kSchtasks, args);
  if (!r) return std::unexpected(fmt::format("执行 {} 失败:{}", kSchtasks, r.error().text));
  auto out = std::string(mesh0::trim(decode_console_output(r->out)));
  if (r->exit_code == 0) return out;
  auto err = decode_console_output(r->err);
  // On a non-zero exit the message prefers the trimmed stderr and falls back to stdout when stderr
  // is blank.
  auto detail = mesh0::trim(err).empty() ? std::string_view(out) : mesh0::trim(err);
  return std::unexpected(fmt::format("{} {} 失败:{}", kSchtasks, fmt::join(args, " "), detail));
}

std::string windows_command_line(std::span<const std::string> args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    // Example: `a b\` becomes `"a b\\"` and `x"y` becomes `x\"y`, so the usual Windows argument
    // splitting reads each back as one argument.
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a double quote are doubled and the quote escaped;
      // elsewhere they stand as they are.
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    // Before the closing quote they are doubled, so it stays a quote.
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
  }
  return out;
}

std::string autostart_command(const fs::path& program, const fs::path& state_dir, std::int32_t member_id,
                              bool full_tunnel) {
  std::vector<std::string> args = {"--home", path_text(state_dir), "connect", "--exit", std::to_string(member_id)};
  if (!full_tunnel) args.emplace_back("--no-default-route");
  // The program path gets plain quotes; the escaped arguments follow, with `--no-default-route`
  // last when the tunnel is not full.
  return fmt::format("\"{}\" {}", path_text(program), windows_command_line(args));
}

std::expected<fs::path, std::string> autostart_program_choose(const std::expected<fs::path, std::string>& running) {
  if (!running) return std::unexpected(fmt::format("取当前程序路径失败:{}", running.error()));
  const fs::path dir = running->parent_path();
  if (dir.empty()) return std::unexpected(std::string("当前程序没有所在目录"));
  const fs::path beside = dir / kCliProgramName;
  std::error_code ec;
  // A CLI program beside the running one wins; a filesystem error reads as not found.
  if (fs::is_regular_file(beside, ec)) return beside;
  const std::string own = path_text(running->filename());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < own.size();) {
    (void)mesh0::utf8_next(own, i);
    ++chars;
  }
  // Otherwise the running program is used when its file name has more than two UTF-8 characters,
  // starts with "qfc" and does not contain "desktop".
  if (chars > 2 && own.starts_with("qfc") && own.find("desktop") == std::string::npos) return *running;
  return std::unexpected(
      fmt::format("在 {} 里找不到 {} —— 开机自动连接是靠命令行程序跑的,请把它和桌面程序放在同一个目录", path_text(dir),
                  kCliProgramName));
}

std::expected<void, std::string> autostart_task_install(std::int32_t member_id, bool full_tunnel) {
  return autostart_task_install_for(running_program(), member_id, full_tunnel);
}

std::expected<void, std::string> autostart_task_install_for(const std::expected<fs::path, std::string>& running,
                                                            std::int32_t member_id, bool full_tunnel) {
  auto program = autostart_program_choose(running);
  if (!program) return std::unexpected(program.error());
  const std::string command = autostart_command(*program, state_dir(), member_id, full_tunnel);
  (void)schtasks_run(task_args({"/Delete", "/F", "/TN"}));
  auto created = schtasks_run(
      task_args({"/Create", "/F", "/SC", "ONSTART", "/RU", "SYSTEM", "/RL", "HIGHEST", "/TN"}, {"/TR", command}));
  if (!created) return std::unexpected(created.error());
  (void)schtasks_run(task_args({"/Run", "/TN"}));
  // Starting the task at once is best-effort; its failure does not fail the install.
  return {};
}

AutostartListing autostart_listing_read(std::string_view listing) {
  std::string_view line;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view l = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    // A CR is stripped only from lines that ended in a newline.
    if (nl != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
    // Only the first line holding `--exit` is read; with none, `line` stays empty, so
    // `full_tunnel` reads true and `member_id` keeps its default.
    if (l.find("--exit") != std::string_view::npos) {
      line = l;
      break;
    }
  }
  AutostartListing out;
  out.full_tunnel = line.find("--no-default-route") == std::string_view::npos;
  auto words = split_white(line);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "--exit") continue;
    if (i + 1 < words.size()) {
      // Surrounding quotes are stripped, so `"42"` yields 42; an `--exit` as the last word leaves
      // the id at its default.
      std::string_view w = words[i + 1];
      while (!w.empty() && w.front() == '"') w.remove_prefix(1);
      while (!w.empty() && w.back() == '"') w.remove_suffix(1);
      out.member_id = member_id_read(w);
    }
    break;
  }
  return out;
}

AutostartStatus autostart_task_query() {
  auto listing = schtasks_run(task_args({"/Query", "/TN"}, {"/V", "/FO", "LIST"}));
  // Any query failure, a missing task included, reports not installed; any successful listing
  // counts as enabled, even without an `--exit` line.
  if (!listing) return not_installed();
  auto read = autostart_listing_read(*listing);
  AutostartStatus s;
  s.enabled = true;
  s.member_id = read.member_id;
  s.full_tunnel = read.full_tunnel;
  s.detail = fmt::format("计划任务「{}」(开机即运行,SYSTEM 权限)", kAutostartTaskName);
  return s;
}

// Ends a running instance before deleting the task; both failures are ignored, so removing an
// absent task is silent.
void autostart_task_remove() {
  (void)schtasks_run(task_args({"/End", "/TN"}));
  (void)schtasks_run(task_args({"/Delete", "/F", "/TN"}));
}

}  // namespace qf::client
