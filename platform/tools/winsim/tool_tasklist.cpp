// tasklist: the process table of /proc in both modes. A zombie is not
// running. The image name is the base name of the executable, else the
// kernel's command name, with ".exe" added.

#include "handlers.hpp"
#include "text.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace winsim {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The state letter of /proc/N/stat (after the command name in brackets).
char proc_state(const fs::path& dir) {
  auto stat = slurp(dir / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

std::string image_name(const fs::path& dir) {
  std::error_code ec;
  auto exe = fs::read_symlink(dir / "exe", ec);
  std::string name = ec ? std::string{} : exe.filename().string();
  // An executable replaced while running shows " (deleted)".
  if (auto cut = name.find(" (deleted)"); cut != std::string::npos) name.resize(cut);
  if (name.empty()) {
    name = slurp(dir / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
  }
  return name + ".exe";
}

std::string memory_kb(const fs::path& dir) {
  std::istringstream in(slurp(dir / "status"));
  std::string line;
  std::string kb = "0";
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream f(line.substr(6));
    f >> kb;
  }
  std::string grouped;
  for (std::size_t i = 0; i < kb.size(); ++i) {
    if (i > 0 && (kb.size() - i) % 3 == 0) grouped += ',';
    grouped += kb[i];
  }
  return grouped + " K";
}

}  // namespace

int tasklist_pid(Call& c) {
  auto pid = u32_parse(c.caps[0]);
  fs::path dir = fs::path("/proc") / std::to_string(*pid);
  std::error_code ec;
  char state = *pid == 0 ? '?' : proc_state(dir);
  if (*pid == 0 || !fs::is_directory(dir, ec) || state == '?' || state == 'Z' || state == 'X') {
    c.out = "INFO: No tasks are running which match the specified criteria.\r\n";
    return 0;
  }
  c.out =
      "\"" + image_name(dir) + "\",\"" + std::to_string(*pid) + "\",\"Console\",\"1\",\"" + memory_kb(dir) + "\"\r\n";
  return 0;
}

}  // namespace winsim
