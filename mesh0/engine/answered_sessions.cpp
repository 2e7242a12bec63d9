#include "mesh0/engine/answered_sessions.hpp"

#include <algorithm>

namespace qf::mesh0 {

void AnsweredSessions::add(std::int64_t node, Session&& s) {
  auto& list = by_node_[node];
  if (list.size() >= kAnswersKept) list.erase(list.begin(), list.end() - (kAnswersKept - 1));
  list.push_back(std::move(s));
}

Session* AnsweredSessions::find(std::int64_t node, std::uint32_t local_index) {
  auto it = by_node_.find(node);
  if (it == by_node_.end()) return nullptr;
  auto s = std::find_if(it->second.begin(), it->second.end(),
                        [&](const Session& x) { return x.local_index == local_index; });
  return s == it->second.end() ? nullptr : &*s;
}

std::optional<Session> AnsweredSessions::confirm(std::int64_t node, std::uint32_t local_index) {
  auto it = by_node_.find(node);
  if (it == by_node_.end()) return std::nullopt;
  auto& list = it->second;
  auto s = std::find_if(list.begin(), list.end(), [&](const Session& x) { return x.local_index == local_index; });
  if (s == list.end()) return std::nullopt;
  std::optional<Session> out(std::move(*s));
  list.erase(list.begin(), s + 1);
  if (list.empty()) by_node_.erase(it);
  return out;
}

std::span<const Session> AnsweredSessions::of(std::int64_t node) const {
  auto it = by_node_.find(node);
  if (it == by_node_.end()) return {};
  return it->second;
}

std::vector<Session> AnsweredSessions::take_all(std::int64_t node) {
  auto it = by_node_.find(node);
  if (it == by_node_.end()) return {};
  std::vector<Session> out = std::move(it->second);
  by_node_.erase(it);
  return out;
}

}  // namespace qf::mesh0
