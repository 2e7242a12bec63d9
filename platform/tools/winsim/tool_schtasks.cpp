// schtasks: the task scheduler of the simulated host, for the one task the
// form table accepts. Tasks live in host.json under "tasks" (name -> command,
// status, runs); every call is in the journal. The host setting
// "schtasks_labels" ("zh-CN" or "de-DE") prints the query listing with
// translated labels; "admin": false refuses create and delete as access
// denied.

#include "handlers.hpp"

#include <string>
#include <utility>
#include <vector>

namespace winsim {
namespace {

using nlohmann::json;

// Every handler reads and writes this one task name.
constexpr std::string_view kTask = "Quillfern Mesh AutoConnect";
constexpr std::string_view kMissing = "ERROR: The system cannot find the file specified.\r\n";
constexpr std::string_view kDenied = "ERROR: Access is denied.\r\n";

// Creates "tasks" as an object, or replaces a non-object value with one, so callers can index it
// by name.
json& tasks(Host& host) {
  auto& t = host.state()["tasks"];
  if (!t.is_object()) t = json::object();
  return t;
}

// The pointer points into the host state; it is null when the task does not exist.
json* find_task(Host& host) {
  auto& t = tasks(host);
  auto it = t.find(std::string(kTask));
  return it == t.end() ? nullptr : &*it;
}

// Unlike the PowerShell admin query, an absent or non-boolean "admin" counts as admin here; only
// an explicit false refuses.
bool admin(Host& host) {
  auto& s = host.state();
  auto it = s.find("admin");
  return it == s.end() || !it->is_boolean() || it->get<bool>();
}

int missing(Call& c) {
  c.err = kMissing;
  return 1;
}

int denied(Call& c) {
  c.err = kDenied;
  return 1;
}

// Label sets of the verbose listing: English, Chinese and German.
struct Labels {
  // The fields are filled by position, so each label set lists its strings in this field order.
  std::string_view folder, host, name, next, status, mode, last_time, last_result, author, to_run, start_in, comment,
      state, run_as, schedule_type, at_start;
};

const Labels& labels(Host& host) {
  static const Labels en{"Folder",
                         "HostName",
                         "TaskName",
                         "Next Run Time",
                         "Status",
                         "Logon Mode",
                         "Last Run Time",
                         "Last Result",
                         "Author",
                         "Task To Run",
                         "Start In",
                         "Comment",
                         "Scheduled Task State",
                         "Run As User",
                         "Schedule Type",
                         "At system start up"};
  static const Labels zh{"文件夹",       "主机名",       "任务名",   "下次运行时间", "模式",   "登录状态",
                         "上次运行时间", "上次结果",     "创建者",   "要运行的任务", "起始于", "注释",
                         "计划任务状态", "作为用户运行", "计划类型", "系统启动时"};
  static const Labels de{"Ordner",
                         "Hostname",
                         "Aufgabenname",
                         "Nächste Laufzeit",
                         "Status",
                         "Anmeldemodus",
                         "Letzte Laufzeit",
                         "Letztes Ergebnis",
                         "Autor",
                         "Auszuführende Aufgabe",
                         "Starten in",
                         "Kommentar",
                         "Status der geplanten Aufgabe",
                         "Als Benutzer ausführen",
                         "Zeitplantyp",
                         "Beim Systemstart"};
  auto it = host.state().find("schtasks_labels");
  // Any other value, a non-string or an absent setting gives the English labels.
  std::string lang = it != host.state().end() && it->is_string() ? it->get<std::string>() : "";
  if (lang == "zh-CN") return zh;
  if (lang == "de-DE") return de;
  return en;
}

// Pads the label and its colon to 38 bytes, so "Status:" (7) gets 31 spaces. Longer labels get no
// space. Size counts bytes, so UTF-8 labels get fewer visible columns.
std::string row(std::string_view label, std::string_view value) {
  std::string line(label);
  line += ':';
  if (line.size() < 38) line.append(38 - line.size(), ' ');
  return line + std::string(value) + "\r\n";
}

}  // namespace

int schtasks_create(Call& c) {
  if (!admin(c.host)) return denied(c);
  // Creating overwrites an existing entry, which resets the status to Ready and the runs to 0.
  tasks(c.host)[std::string(kTask)] = {{"command", c.caps[0]},   {"schedule", "ONSTART"}, {"user", "SYSTEM"},
                                       {"run_level", "HIGHEST"}, {"status", "Ready"},     {"runs", 0}};
  c.host.touch();
  c.out = "SUCCESS: The scheduled task \"" + std::string(kTask) + "\" has successfully been created.\r\n";
  return 0;
}

int schtasks_delete(Call& c) {
  if (!admin(c.host)) return denied(c);
  // The admin check comes first, so a non-admin deleting a missing task sees access denied rather
  // than file not found.
  if (find_task(c.host) == nullptr) return missing(c);
  tasks(c.host).erase(std::string(kTask));
  c.host.touch();
  c.out = "SUCCESS: The scheduled task \"" + std::string(kTask) + "\" was successfully deleted.\r\n";
  return 0;
}

// Running needs no admin. A missing "runs" counts as 0, so a task with 2 runs goes to 3. The
// status stays Running until the end handler runs.
int schtasks_run_now(Call& c) {
  json* t = find_task(c.host);
  if (t == nullptr) return missing(c);
  (*t)["status"] = "Running";
  (*t)["runs"] = t->value("runs", 0) + 1;
  c.host.touch();
  c.out = "SUCCESS: Attempted to run the scheduled task \"" + std::string(kTask) + "\".\r\n";
  return 0;
}

int schtasks_end(Call& c) {
  json* t = find_task(c.host);
  // Ending does not check that the task was running; a Ready task stays Ready and the call still
  // succeeds.
  if (t == nullptr) return missing(c);
  (*t)["status"] = "Ready";
  c.host.touch();
  c.out = "SUCCESS: The scheduled task \"" + std::string(kTask) + "\" was successfully terminated.\r\n";
  return 0;
}

int schtasks_query(Call& c) {
  json* t = find_task(c.host);
  if (t == nullptr) return missing(c);
  const Labels& l = labels(c.host);
  // The defaults fill fields absent from task entries written by hand.
  const std::string status = t->value("status", "Ready");
  // The folder line uses its own ": " and no padding. The schedule type's value is the localized
  // start-up label, not a stored field.
  c.out = "\r\n" + std::string(l.folder) + ": \\\r\n" + row(l.host, "WINSIM") + row(l.name, "\\" + std::string(kTask)) +
          row(l.next, "N/A") + row(l.status, status) + row(l.mode, "Interactive/Background") + row(l.last_time, "N/A") +
          row(l.last_result, "0") + row(l.author, "WINSIM\\Administrator") + row(l.to_run, t->value("command", "")) +
          row(l.start_in, "N/A") + row(l.comment, "N/A") + row(l.state, "Enabled") +
          row(l.run_as, t->value("user", "SYSTEM")) + row(l.schedule_type, l.at_start) + "\r\n";
  return 0;
}

}  // namespace winsim
