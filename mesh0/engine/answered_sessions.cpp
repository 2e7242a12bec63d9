/*
 * Keeps, per peer, a list of unconfirmed answered sessions in by_node_, a list of answer copies in
 * copies_ at the same positions, and an index from init fingerprint to peer in node_of_print_.
 * Each call that removes sessions (add past the cap, confirm, take_all) drops the same number of
 * oldest copies through copies_drop. That keeps the two lists aligned and erases the dropped
 * copies' fingerprints from the index, so sent_for only finds answers that are still held.
 */
#include "mesh0/engine/answered_sessions.hpp"

#include <algorithm>

namespace qf::mesh0 {

void AnsweredSessions::copies_drop(std::int64_t node, std::size_t n) {
  auto it = copies_.find(node);
  if (it == copies_.end()) return;
  auto& list = it->second;
  // Asking for more copies than are held clears the list. The fingerprints are erased before the
  // copies, while they can still be read.
  n = std::min(n, list.size());
  for (std::size_t i = 0; i < n; ++i) node_of_print_.erase(list[i].init_print);
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  if (list.empty()) copies_.erase(it);
}

void AnsweredSessions::add(std::int64_t node, Session&& s, AnswerCopy&& copy) {
  auto& list = by_node_[node];
  if (list.size() >= kAnswersKept) {
    // With kAnswersKept 4 and four held, gone is 4 - 3 = 1, which leaves room for the new answer
    // so the list ends at four.
    const std::size_t gone = list.size() - (kAnswersKept - 1);
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(gone));
    copies_drop(node, gone);
  }
  list.push_back(std::move(s));
  node_of_print_[copy.init_print] = node;
  copies_[node].push_back(std::move(copy));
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
  // The distance plus one counts the confirmed answer and every older one. Confirming the third
  // answer (position 2) drops three copies. This is computed and the session moved out before the
  // erase invalidates s.
  copies_drop(node, static_cast<std::size_t>(s - list.begin()) + 1);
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
  // The list is moved out first, and its size then tells copies_drop how many copies go with it.
  std::vector<Session> out = std::move(it->second);
  by_node_.erase(it);
  copies_drop(node, out.size());
  return out;
}

std::optional<AnsweredSessions::Sent> AnsweredSessions::sent_for(std::uint64_t init_print) const {
  auto it = node_of_print_.find(init_print);
  if (it == node_of_print_.end()) return std::nullopt;
  // The index gives only the peer, so that peer's copies, at most kAnswersKept, are scanned for
  // the fingerprint.
  for (const AnswerCopy& c : copies_.at(it->second))
    if (c.init_print == init_print) return Sent{it->second, &c};
  return std::nullopt;
}

}  // namespace qf::mesh0
