#pragma once
// Structured logging shared by every subsystem.
//
// One line per event: time (UTC, microseconds), level right-aligned in five
// columns, target, message (its control characters escaped), then the named
// fields; texts in double quotes with quotes, backslashes and control
// characters escaped, numbers and booleans plain:
//   2026-12-13T18:55:02.123456Z  INFO qf_mesh0::mesh0::engine: 握手完成 peer=7 endpoint="10.0.0.2:51820"
// The level filter comes from QF_LOG and falls back to "info". Examples:
// "debug", or "info,qf_mesh0::mesh0::quic=trace" (the longest matching target
// prefix wins).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qf::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

// A named value written after the message as key=value: a text quoted, a
// number or boolean plain.
struct Field {
  std::string_view key;
  std::string value;
  bool text = true;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false"), text(false) {}
  template <std::integral T>
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)), text(false) {}
  Field(std::string_view k, double v);
};

using Fields = std::initializer_list<Field>;

// The environment variable holding the level filter.
inline constexpr std::string_view kFilterEnv = "QF_LOG";

// True when an event at `level` for `target` passes the filter.
bool enabled(Level level, std::string_view target);

// Writes one event (no-op when filtered out).
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Error, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Warn, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Info, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Debug, t, m, f); }
inline void trace(std::string_view t, std::string_view m, Fields f = {}) { write(Level::Trace, t, m, f); }

// Formats one event as the line the sinks write (without the newline).
std::string format_line(Level level, std::string_view target, std::string_view message, Fields fields);

// Re-reads the filter (from `spec`, or from the environment when empty).
void set_filter(std::string_view spec = {});

// A sink receives every formatted line that passes the filter. The default
// sink writes to standard error; once a sink is added, lines go only to the
// added sinks (the desktop adds its log file and ring).
using Sink = void (*)(Level level, std::string_view line, void* ctx);
void add_sink(Sink sink, void* ctx);
void remove_sink(Sink sink, void* ctx);

std::string_view level_name(Level level);

// A text field's value as the line writes it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quote_text(std::string_view v);

// `v` with its control characters (C0 with line feed and carriage return,
// DEL, C1) escaped as quote_text escapes them, so that it stays on one line
// and shows what it holds; everything else unchanged. Messages are written
// so, and a line that reaches a sink in any other way can be made so.
std::string escape_controls(std::string_view v);

}  // namespace qf::log
