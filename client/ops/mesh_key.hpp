#pragma once
// The device's mesh key, mesh.key in the state directory: made at the first
// login, reused by every later one, never rewritten.

#include <expected>
#include <filesystem>
#include <string>

namespace qf::client {

struct MeshKey {
  std::string public_key;   // standard padded Base64, 44 characters
  std::string private_key;  // the stored text, trimmed
};

inline constexpr std::string_view kMeshKeyFileName = "mesh.key";

// state_dir() / "mesh.key"
std::filesystem::path mesh_key_path();

// Reads mesh.key, or makes a key and publishes it when there is none (two
// processes doing so at once end with one key, which both return).
std::expected<MeshKey, std::string> mesh_key_load_or_create();

// The key the text of a key file holds (UTF-8, the private key in Base64
// with white space around it); the errors name `path`. The text is wiped.
// Apart for tests and fuzzing.
std::expected<MeshKey, std::string> mesh_key_from_text(std::string text, const std::filesystem::path& path);

}  // namespace qf::client
