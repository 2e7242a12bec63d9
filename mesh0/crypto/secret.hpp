// Key material helpers: 32-byte keys and wiping memory that held secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qf::mesh0 {

inline constexpr std::size_t kKeyLen = 32;
using Key32 = std::array<std::uint8_t, kKeyLen>;

// Overwrites with zeros in a way the compiler cannot drop.
void secure_wipe(void* p, std::size_t n);
inline void secure_wipe(std::span<std::uint8_t> s) { secure_wipe(s.data(), s.size()); }
// Wipes the whole capacity, then empties the vector.
void secure_wipe(std::vector<std::uint8_t>& v);

// A 32-byte key that wipes itself when released.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const Key32& k) : key_(k) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { secure_wipe(key_.data(), key_.size()); }

  const Key32& bytes() const { return key_; }
  Key32& bytes() { return key_; }
  const std::uint8_t* data() const { return key_.data(); }

 private:
  Key32 key_{};
};

}  // namespace qf::mesh0
