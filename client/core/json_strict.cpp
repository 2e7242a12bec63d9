/*
 * Parses JSON text through the library's event interface into a value built by hand, so limits are
 * enforced during parsing instead of afterwards. StrictBuilder receives each event and keeps a
 * stack of pointers to the open containers. It places every finished value into the innermost
 * container, or into the root when none is open. parse_with runs the parse with trailing text
 * refused, and turns a false return, a stored message or a thrown exception into the error side.
 * json_parse_strict adds the byte-order-mark and duplicate-member refusals, while
 * json_parse_bounded keeps only the depth bound.
 */
#include "client/core/json_strict.hpp"

#include <cmath>
#include <fmt/format.h>
#include <vector>

namespace qf::client {
namespace {

// Builds the value event by event, refusing duplicates and deep nesting as
// they arrive (nothing deeper than the bound is ever built).
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  StrictBuilder(std::size_t max_depth, bool refuse_duplicates)
      : max_depth_(max_depth), refuse_duplicates_(refuse_duplicates) {}

  // Moves the built value out, so only the first call returns it.
  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return place(nullptr); }
  bool boolean(bool v) override { return place(v); }
  bool number_integer(number_integer_t v) override { return place(v); }
  bool number_unsigned(number_unsigned_t v) override { return place(v); }
  bool number_float(number_float_t v, const string_t& text) override {
    // Any non-finite number is refused, and the message quotes the number as it was written.
    if (!std::isfinite(v)) return fail(fmt::format("数字超出范围:{}", text));
    return place(v);
  }
  bool string(string_t& v) override { return place(std::move(v)); }
  bool binary(binary_t&) override { return fail("二进制值不是 JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // The check runs against the innermost open container, which is the object this key belongs
    // to; the first copy stays untouched and parsing stops.
    if (refuse_duplicates_ && stack_.back()->contains(k)) return fail(fmt::format("成员 \"{}\" 出现了两次", k));
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // A message stored earlier wins over the library's text.
    if (error_.empty()) error_ = e.what();
    return false;
  }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Puts a finished value where it belongs; returns where it went.
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // Objects take the key from the latest key event. When duplicates are not refused, a repeated
    // key overwrites, so its last value is kept.
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool place(Json&& v) {
    put(std::move(v));
    return true;
  }

  bool open(Json&& empty) {
    // Counts open containers before adding one. With max_depth 2 and the text [[[]]], the first
    // two arrays open at stack sizes 0 and 1, and the third fails at size 2.
    if (stack_.size() >= max_depth_) return fail(fmt::format("嵌套超过 {} 层", max_depth_));
    stack_.push_back(put(std::move(empty)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  bool refuse_duplicates_;
  Json root_;
  // Innermost open container last; empty outside any container, so the next value becomes the
  // root.
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

std::expected<Json, std::string> parse_with(std::string_view text, std::size_t max_depth, bool refuse_duplicates) {
  StrictBuilder builder(max_depth, refuse_duplicates);
  bool ok = false;
  try {
    // Passing true makes the parser refuse anything but white space after the value.
    ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A false return with no stored message falls back to a generic text.
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("JSON 解析失败") : builder.error());
  return builder.take();
}

}  // namespace

std::expected<Json, std::string> json_parse_strict(std::string_view text, std::size_t max_depth) {
  // Checked here because the library itself skips a leading byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("开头有字节序标记(BOM)"));
  return parse_with(text, max_depth, true);
}

std::expected<Json, std::string> json_parse_bounded(std::string_view text, std::size_t max_depth) {
  return parse_with(text, max_depth, false);
}

}  // namespace qf::client
