#pragma once
// Loading a shared library from bytes the caller has already checked.
//
// The library is loaded from a private, sealed in-memory copy of exactly
// those bytes, so the file it came from can change afterwards (or between the
// check and the load) without changing what runs.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace qf::platform {

class DynLib {
 public:
  // Error: the loader's message.
  static std::expected<std::shared_ptr<DynLib>, std::string> load_copy(std::span<const std::uint8_t> bytes);

  ~DynLib();
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // The address of an exported symbol, or nullptr.
  void* symbol(const char* name) const;

 private:
  explicit DynLib(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace qf::platform
