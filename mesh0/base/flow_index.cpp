#include "mesh0/base/flow_index.hpp"

namespace qf::mesh0 {

std::uint32_t& flow_index_slot() {
  thread_local std::uint32_t slot = 0;
  return slot;
}

}  // namespace qf::mesh0
