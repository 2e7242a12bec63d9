#pragma once
// The validators' result for one check: nothing, or the message of the
// first problem found.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace qf::mesh0 {

using Problem = std::optional<std::string>;

template <class... Args>
Problem problem(fmt::format_string<Args...> f, Args&&... args) {
  return fmt::format(f, std::forward<Args>(args)...);
}

}  // namespace qf::mesh0
