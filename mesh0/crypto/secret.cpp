/*
 * Wipes key material with OPENSSL_cleanse; the vector form covers the whole capacity, then clears
 * it.
 */
#include "mesh0/crypto/secret.hpp"

#include <openssl/crypto.h>

namespace qf::mesh0 {

void secure_wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void secure_wipe(std::vector<std::uint8_t>& v) {
  secure_wipe(v.data(), v.capacity());
  v.clear();
}

}  // namespace qf::mesh0
