/*
 * Filtered logging: each message is checked against per-target level rules, then rendered to one
 * line with a UTC timestamp, escaped text and fields. The line goes to registered sinks, or, when
 * none are registered, to an spdlog stderr logger made on first use. All mutable state sits in one
 * function-local State behind a shared_mutex. set_filter, add_sink and remove_sink lock it
 * exclusively, while enabled and write use a shared lock. The rules are read from the environment
 * variable named by kFilterEnv the first time enabled runs, unless set_filter ran before.
 */
#include "mesh0/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace qf::log {
namespace {

struct Rule {
  std::string prefix;  // empty: the default level
  Level level;
};

struct State {
  std::shared_mutex mu;
  // rules[0] is always the default rule; max_level_for starts from it and parse_filter keeps it
  // first.
  std::vector<Rule> rules{{"", Level::Info}};
  // The sink and context pair is also what remove_sink matches.
  std::vector<std::pair<Sink, void*>> sinks;
  std::shared_ptr<spdlog::logger> stderr_logger;
  bool loaded = false;
};

State& state() {
  static State s;
  return s;
}

bool parse_level(std::string_view text, Level& out) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  std::string lower(text);
  // Case-insensitive, so "WARN" and "Warn" both match; the unsigned char cast keeps tolower
  // defined for bytes above 127.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto [name, level] : kNames) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

// "info,qf_mesh0::mesh0::quic=trace" -> rules; unreadable parts are skipped.
std::vector<Rule> parse_filter(std::string_view spec) {
  std::vector<Rule> rules{{"", Level::Info}};
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    Level level;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare level sets the default, and the last one wins: "info,debug" gives Debug.
      if (parse_level(part, level)) rules[0].level = level;
    } else if (parse_level(part.substr(eq + 1), level)) {
      rules.push_back({std::string(part.substr(0, eq)), level});
    }
  }
  return rules;
}

void load_from_env_locked(State& s) {
  const char* env = std::getenv(std::string(kFilterEnv).c_str());
  // An unset variable gives plain info.
  s.rules = parse_filter(env ? env : "info");
  s.loaded = true;
}

Level max_level_for(const std::vector<Rule>& rules, std::string_view target) {
  const Rule* best = &rules[0];
  for (const auto& r : rules) {
    // The longest matching prefix wins, and on equal length the first one stays; matching is plain
    // starts_with, so "a::b" also matches "a::bc".
    if (!r.prefix.empty() && target.starts_with(r.prefix) && r.prefix.size() > best->prefix.size()) best = &r;
  }
  return best->level;
}

spdlog::logger& stderr_logger(State& s) {
  if (!s.stderr_logger) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s.stderr_logger = std::make_shared<spdlog::logger>("qf", sink);
    s.stderr_logger->set_pattern("%v");
    // The level is trace and the pattern is the bare message, because filtering and formatting
    // already happen here.
    s.stderr_logger->set_level(spdlog::level::trace);
  }
  return *s.stderr_logger;
}

// UTC with microseconds (the fraction truncated).
std::string timestamp() {
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  // 12:00:01.000042 gives 42, printed as "000042".
  auto micros = (now - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", secs, micros);
}

}  // namespace

// Numbers are stored as plain text and printed unquoted.
Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)), text(false) {}

namespace {

// The escape of a control character, or nothing for any other byte. C1
// characters (U+0080 to U+009F) are two bytes in UTF-8, 0xC2 and 0x80-0x9F;
// bytes that are not UTF-8 pass as they are.
std::optional<std::string> control_escape(std::string_view v, std::size_t i) {
  const auto u = static_cast<unsigned char>(v[i]);
  switch (u) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (u < 0x20 || u == 0x7f) return fmt::format("\\u{{{:x}}}", u);
  if (u == 0xc2 && i + 1 < v.size()) {
    const auto next = static_cast<unsigned char>(v[i + 1]);
    if (next >= 0x80 && next <= 0x9f) return fmt::format("\\u{{{:x}}}", next);
  }
  return std::nullopt;
}

// `v` with control characters escaped; `quotes` escapes the double quote and
// the backslash too, for a value inside double quotes.
std::string escaped(std::string_view v, bool quotes) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (auto e = control_escape(v, i)) {
      out += *e;
      // Skips the second byte, which the escape already covered.
      if (static_cast<unsigned char>(c) == 0xc2) ++i;  // the C1 character's second byte
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string quote_text(std::string_view v) { return '"' + escaped(v, true) + '"'; }

std::string escape_controls(std::string_view v) { return escaped(v, false); }

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

void set_filter(std::string_view spec) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  // An empty spec reloads the rules from the environment.
  if (spec.empty()) {
    load_from_env_locked(s);
  } else {
    s.rules = parse_filter(spec);
    s.loaded = true;
  }
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  {
    std::shared_lock lock(s.mu);
    // Fast path under the shared lock; on first use it switches to the exclusive lock and checks
    // loaded again, since another thread may have loaded meanwhile.
    if (s.loaded) return level <= max_level_for(s.rules, target);
  }
  std::unique_lock lock(s.mu);
  if (!s.loaded) load_from_env_locked(s);
  return level <= max_level_for(s.rules, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message, Fields fields) {
  std::string line =
      fmt::format("{} {:>5} {}: {}", timestamp(), level_name(level), escape_controls(target), escape_controls(message));
  for (const auto& f : fields) {
    line += fmt::format(" {}={}", f.key, f.text ? quote_text(f.value) : f.value);
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  // Disabled messages return before any formatting.
  if (!enabled(level, target)) return;
  std::string line = format_line(level, target, message, fields);
  auto& s = state();
  std::shared_lock lock(s.mu);
  if (s.sinks.empty()) {
    stderr_logger(s).info("{}", line);
    return;
  }
  // Each sink gets the same finished line with its own context pointer.
  for (auto [sink, ctx] : s.sinks) sink(level, line, ctx);
}

void add_sink(Sink sink, void* ctx) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.sinks.emplace_back(sink, ctx);
}

void remove_sink(Sink sink, void* ctx) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  // Removes every entry with this exact sink and context.
  std::erase(s.sinks, std::pair{sink, ctx});
}

}  // namespace qf::log
