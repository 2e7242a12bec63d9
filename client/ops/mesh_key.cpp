/*
 * Loads the device's mesh key from mesh.key or creates it, and turns a key file's text into the
 * private key plus its derived public key. Each intermediate copy of key material is wiped once it
 * has been used. A key is made only when the file cannot be opened. A file that exists but is a
 * link, not regular, too large or unreadable is reported rather than replaced.
 */
#include "client/ops/mesh_key.hpp"

#include "client/files/private_file.hpp"
#include "client/files/state_dir.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/crypto/keys.hpp"
#include "platform/nofollow_file.hpp"
#include "platform/sys_error.hpp"

#include <fmt/format.h>

namespace qf::client {
namespace {

namespace fs = std::filesystem;

// A key file is 45 bytes; anything past this is not one.
constexpr std::uint64_t kKeyFileLimit = 64 * 1024;

// Overwrites the bytes before clearing, since clear alone leaves the old contents in the buffer.
void wipe(std::string& s) {
  mesh0::secure_wipe(s.data(), s.size());
  s.clear();
}

// Falls back to the library's generic text when the error carries none of its own.
std::string error_detail(const mesh0::SessionError& e) {
  return e.text.empty() ? mesh0::session_error_text(e) : e.text;
}

std::string read_error_text(const fs::path& path, const platform::NoFollowError& e) {
  using Step = platform::NoFollowError::Step;
  if (e.step == Step::Link) return private_link_text(path);
  std::string why = e.step == Step::NotPrivate ? "不是普通文件"
                    : e.step == Step::TooLarge ? "文件太大,不是密钥文件"
                                               : platform::sys_error_text(e.code);
  return fmt::format("读 {} 失败:{}", path.string(), why);
}

std::expected<MeshKey, std::string> read_key(const fs::path& path) {
  auto text = private_file_load(path, kKeyFileLimit);
  if (!text) return std::unexpected(read_error_text(path, text.error()));
  return mesh_key_from_text(std::move(*text), path);
}

}  // namespace

std::expected<MeshKey, std::string> mesh_key_from_text(std::string text, const fs::path& path) {
  if (!mesh0::utf8_valid(text)) {
    wipe(text);
    return std::unexpected(fmt::format("读 {} 失败:内容不是合法的 UTF-8", path.string()));
  }
  // The untrimmed text is wiped at once; from here on, only trimmed holds the key text.
  std::string trimmed(mesh0::trim(text));
  wipe(text);
  auto raw = mesh0::key_decode(trimmed);
  if (!raw) {
    wipe(trimmed);
    return std::unexpected(fmt::format("{} 里的私钥不合法:{}", path.string(), error_detail(raw.error())));
  }
  auto pub = mesh0::public_key_from_private(*raw);
  // The decoded bytes are wiped whether or not deriving the public key succeeded.
  mesh0::secure_wipe(raw->data(), raw->size());
  if (!pub) {
    wipe(trimmed);
    return std::unexpected(fmt::format("{} 里的私钥算不出公钥:{}", path.string(), error_detail(pub.error())));
  }
  return MeshKey{mesh0::key_to_base64(*pub), std::move(trimmed)};
}

fs::path mesh_key_path() { return state_dir() / kMeshKeyFileName; }

std::expected<MeshKey, std::string> mesh_key_load_or_create() {
  const fs::path path = mesh_key_path();
  // Looked for in the folder it is read from and written to: a key that
  // cannot even be opened (missing, or its folder) is made anew.
  auto text = private_file_load(path, kKeyFileLimit);
  if (text) return mesh_key_from_text(std::move(*text), path);
  // Only a failure to open leads to making a key. Any other failure means a file is there, and it
  // must not be overwritten.
  if (text.error().step != platform::NoFollowError::Step::Open)
    return std::unexpected(read_error_text(path, text.error()));
  auto pair = mesh0::keypair_generate();
  if (!pair) return std::unexpected(fmt::format("生成 mesh0 密钥失败:{}", error_detail(pair.error())));
  auto& [pub, priv] = *pair;
  std::string file_text = priv + "\n";
  auto created = private_file_create(path, file_text);
  wipe(file_text);
  // Both an error and a false result drop the freshly made private key. Only the error case
  // returns at once.
  if (!created || !*created) {
    wipe(priv);
    if (!created) return std::unexpected(created.error());
    return read_key(path);  // another process published its key first: use that one
  }
  // The key is copied into the result before the local private text is wiped.
  MeshKey key{pub, priv};
  wipe(priv);
  return key;
}

}  // namespace qf::client
