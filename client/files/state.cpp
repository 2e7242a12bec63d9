#include "client/files/state.hpp"

#include "client/core/json_strict.hpp"
#include "client/files/private_file.hpp"
#include "client/files/state_dir.hpp"
#include "mesh0/base/text.hpp"
#include "platform/nofollow_file.hpp"
#include "platform/sys_error.hpp"

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <memory>

namespace qf::client {
namespace {

const std::array<FieldSpec<State>, 11> kStateFields = {{
    field<&State::server>("server", Presence::Required),
    field<&State::cert_fp>("cert_fp", Presence::Optional),
    field<&State::username>("username", Presence::Optional),
    field<&State::device_id>("device_id", Presence::Optional),
    field<&State::device_token>("device_token", Presence::Optional),
    field<&State::wire_node_id>("wire_node_id", Presence::Optional),
    field<&State::tunnel_ip>("tunnel_ip", Presence::Optional),
    field<&State::public_key>("public_key", Presence::Optional),
    field<&State::device_name>("device_name", Presence::Optional),
    field<&State::last_member_id>("last_member_id", Presence::Optional),
    field<&State::last_params>("last_params", Presence::Optional),
}};

std::string read_failure(const std::filesystem::path& path, std::string_view why) {
  return fmt::format("读 {} 失败:{}(目录可能是 sudo 建的,试试带 sudo 运行,或删掉它重新登录)", path.string(), why);
}

std::string read_error_reason(const platform::NoFollowError& e) {
  using Step = platform::NoFollowError::Step;
  switch (e.step) {
    case Step::NotPrivate: return "不是普通文件";
    case Step::TooLarge: return fmt::format("文件超过 {} 字节", kStateFileLimit);
    default: return platform::sys_error_text(e.code);
  }
}

// Where the file's text is written: kept while it fits `limit`, only counted
// beyond it, so that a record far too large to save never costs its text.
class BoundedText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  BoundedText(StateText& out, std::uint64_t limit) : out_(out), limit_(limit) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    out_.size += n;
    if (out_.size <= limit_) {
      out_.text.append(s, n);
    } else if (!out_.text.empty()) {
      std::string().swap(out_.text);
    }
  }

 private:
  StateText& out_;
  std::uint64_t limit_;
};

// The record's own indent: a value's inner lines move in by it.
constexpr unsigned kIndent = 2;

void write_value(const nlohmann::detail::output_adapter_t<char>& out, const Json& value) {
  nlohmann::detail::serializer<Json> writer(out, ' ', Json::error_handler_t::replace);
  writer.dump(value, true, false, kIndent, kIndent);
}

}  // namespace

std::span<const FieldSpec<State>> State::fields() { return kStateFields; }

std::filesystem::path state_path() { return state_dir() / kStateFileName; }

std::optional<std::size_t> state_field_index(std::string_view name) {
  for (std::size_t i = 0; i < kStateFields.size(); ++i)
    if (kStateFields[i].name == name) return i;
  return std::nullopt;
}

std::expected<State, std::string> state_from_slice(std::string_view bytes) {
  // One level more than a controller reply may have: last_params sits inside
  // the record.
  auto value = json_parse_strict(bytes, kJsonMaxDepth + 1);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record<State>(*value);
}

StateText state_text_within(const State& s, std::uint64_t limit) {
  // Field order at the top; the JSON writer sorts the members of every
  // object inside last_params. The values are written where they are, never
  // copied.
  const std::array<Json, 10> plain = {s.server,       s.cert_fp,   s.username,   s.device_id,   s.device_token,
                                      s.wire_node_id, s.tunnel_ip, s.public_key, s.device_name, s.last_member_id};
  StateText out;
  auto sink = std::make_shared<BoundedText>(out, limit);
  nlohmann::detail::output_adapter_t<char> adapter = sink;
  sink->write_characters("{\n", 2);
  for (std::size_t i = 0; i < kStateFields.size(); ++i) {
    const std::string key = fmt::format("  \"{}\": ", kStateFields[i].name);
    sink->write_characters(key.data(), key.size());
    write_value(adapter, i < plain.size() ? plain[i] : s.last_params);
    const std::string_view end = i + 1 < kStateFields.size() ? ",\n" : "\n";
    sink->write_characters(end.data(), end.size());
  }
  sink->write_character('}');
  return out;
}

std::string state_to_text(const State& s) { return state_text_within(s, UINT64_MAX).text; }

std::expected<State, std::string> state_load() {
  const auto path = state_path();
  auto text = private_file_load(path, kStateFileLimit);
  if (!text) {
    const auto& e = text.error();
    if (e.step == platform::NoFollowError::Step::Open && e.code == ENOENT) return State{};
    if (e.step == platform::NoFollowError::Step::Link) return std::unexpected(private_link_text(path));
    return std::unexpected(read_failure(path, read_error_reason(e)));
  }
  if (!mesh0::utf8_valid(*text)) return std::unexpected(read_failure(path, "内容不是合法的 UTF-8"));
  auto state = state_from_slice(*text);
  if (!state)
    return std::unexpected(fmt::format("{} 不是合法 JSON:{}(可删掉它重新登录)", path.string(), state.error()));
  return state;
}

std::expected<void, std::string> state_save(const State& state) {
  const auto path = state_path();
  // The pretty-printed file can be several times the reply it holds: a file
  // the next load would refuse is not written, and the old one stays.
  StateText text = state_text_within(state, kStateFileLimit);
  if (text.size > kStateFileLimit)
    return std::unexpected(fmt::format("{} 太大:要写 {} 字节,超过读取上限 {} 字节,没有保存(原文件保持不变)",
                                       path.string(), text.size, kStateFileLimit));
  return private_file_write(path, text.text);
}

void state_clear_device(State& state) {
  state.device_id = 0;
  state.device_token.clear();
  state.wire_node_id = 0;
  state.tunnel_ip.clear();
  state.last_member_id = 0;
  state.last_params = nullptr;
}

}  // namespace qf::client
