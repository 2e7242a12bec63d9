#pragma once
// The boot auto-connect task: a scheduled task that starts the command-line
// client at system start-up as SYSTEM to connect to one exit, managed through
// the console tool schtasks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::client {

inline constexpr std::string_view kAutostartTaskName = "Quillfern Mesh AutoConnect";
// The command-line client looked for beside the running program.
inline constexpr std::string_view kCliProgramName = "qfc.exe";

struct AutostartStatus {
  bool supported = true;
  bool enabled = false;        // the task exists
  std::int32_t member_id = 0;  // from the task's command line; 0 when unreadable
  bool full_tunnel = false;    // no "--no-default-route" in the command line
  std::string detail;
  bool operator==(const AutostartStatus&) const = default;
};

// Runs schtasks with `args` (each one argument) and waits for it. The trimmed
// standard output, or "执行 schtasks 失败:{}" when it cannot start, or
// "schtasks {args joined by blanks} 失败:{standard error, else output}".
std::expected<std::string, std::string> schtasks_run(std::span<const std::string> args);

// The program the task starts: "qfc.exe" beside the running program, else the
// running program itself when its name starts with "qfc" and does not contain
// "desktop"; else the not-found text.
std::expected<std::filesystem::path, std::string> autostart_program_choose(
    const std::expected<std::filesystem::path, std::string>& running);

// The task's command: the program in double quotes, then each argument quoted
// as the Windows C runtime reads it back.
std::string autostart_command(const std::filesystem::path& program, const std::filesystem::path& state_dir,
                              std::int32_t member_id, bool full_tunnel);

// One command line from arguments, by the Windows C runtime's rules: blanks
// between, an argument with a space or tab (or empty) in double quotes,
// backslashes doubled before a double quote, which is escaped.
std::string windows_command_line(std::span<const std::string> args);

// Deletes any task of that name, creates it anew (the create failure is the
// result) and starts it once, for the process's own executable.
std::expected<void, std::string> autostart_task_install(std::int32_t member_id, bool full_tunnel);
// The same for a given running program: its path, or the system's error text
// of looking it up.
std::expected<void, std::string> autostart_task_install_for(
    const std::expected<std::filesystem::path, std::string>& running, std::int32_t member_id, bool full_tunnel);

AutostartStatus autostart_task_query();

// Ends and deletes the task; the tool's results are ignored.
void autostart_task_remove();

// The member id and full-tunnel choice read from a query listing: the first
// line with "--exit", its word after "--exit"; labels are not looked at.
struct AutostartListing {
  std::int32_t member_id = 0;
  bool full_tunnel = true;
  bool operator==(const AutostartListing&) const = default;
};
AutostartListing autostart_listing_read(std::string_view listing);

}  // namespace qf::client
