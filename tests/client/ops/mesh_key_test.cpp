/*
 * Checks how the mesh key file in the test's own state directory is loaded or created. A known
 * private key, written with various surrounding whitespace, must give its known public key and
 * leave the file byte for byte as written. The first call makes a new key file with mode 0600 and
 * the second call reuses it; python3-cryptography confirms the derived public key. Broken files, a
 * directory in the key's place and a symbolic link are each refused and left as they were.
 */
#include "client/ops/mesh_key.hpp"

#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/support/node_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qf::client {
namespace {

namespace fs = std::filesystem;
using qf::test::slurp;

// RFC 7748 section 6.1, Alice: private and public key in Base64.
constexpr const char* kAlicePrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr const char* kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

struct MeshKeyFile : qf::test::StateDirTest {
  fs::path key = dir / "mesh.key";
};

TEST_F(MeshKeyFile, KnownKeyGivesItsPublicKey) {
  struct Case {
    std::string file;
  } cases[] = {{std::string(kAlicePrivate) + "\n"},
               {std::string(kAlicePrivate) + "\r\n"},
               {std::string("  ") + kAlicePrivate + " \t\n\n"},
               {kAlicePrivate}};
  for (const auto& c : cases) {
    std::ofstream(key, std::ios::binary | std::ios::trunc) << c.file;
    auto k = mesh_key_load_or_create();
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(k->public_key, kAlicePublic);
    EXPECT_EQ(k->private_key, kAlicePrivate);
    EXPECT_EQ(slurp(key), c.file);  // never rewritten
  }
}

// Reaching the key file's size and mode checks needs the call to create the state directory too,
// since the line below removes it.
TEST_F(MeshKeyFile, FirstCallCreatesSecondReuses) {
  fs::remove_all(dir);  // the state directory is made too
  auto first = mesh_key_load_or_create();
  ASSERT_TRUE(first) << first.error();
  const std::string text = slurp(key);
  // 45 = 44 Base64 characters for 32 bytes, plus "\n".
  ASSERT_EQ(text.size(), 45u);
  EXPECT_EQ(text, first->private_key + "\n");
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = mesh_key_load_or_create();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(slurp(key), text);

  // python3-cryptography derives the same public key from the stored one.
  std::string cmd =
      "python3 -c \"import base64,sys;"
      "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey as K;"
      "from cryptography.hazmat.primitives import serialization as s;"
      "k=K.from_private_bytes(base64.b64decode(open(sys.argv[1]).read().strip()));"
      "print(base64.b64encode(k.public_key().public_bytes(s.Encoding.Raw,s.PublicFormat.Raw)).decode())\" " +
      key.string() + " > " + (dir / "pub").string();
  // A nonzero status means python3, the cryptography module or the script failed.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // print adds the trailing newline.
  EXPECT_EQ(slurp(dir / "pub"), first->public_key + "\n");
}

TEST_F(MeshKeyFile, BadFilesAreRefusedAndKept) {
  // An empty file decodes to 0 bytes and is refused without being replaced by a new key.
  std::ofstream(key) << "";
  auto r = mesh_key_load_or_create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), key.string() + " 里的私钥不合法:解出 0 字节,应为 32 字节");
  EXPECT_EQ(slurp(key), "");

  std::ofstream(key, std::ios::trunc) << "AAAA\n";
  r = mesh_key_load_or_create();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(key.string() + " 里的私钥不合法:")) << r.error();

  fs::remove(key);
  // A directory where the key should be makes the read itself fail, giving the read error rather
  // than the bad-key error.
  fs::create_directory(key);
  r = mesh_key_load_or_create();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读 " + key.string() + " 失败:")) << r.error();
}

TEST_F(MeshKeyFile, LinkToAMissingFileIsNotFollowed) {
  // The link points at a file that does not exist, so following it would have created that file.
  fs::create_symlink(dir / "elsewhere.key", key);
  auto r = mesh_key_load_or_create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), key.string() + " 是符号链接,拒绝使用(状态目录里不允许链接)");
  EXPECT_FALSE(fs::exists(dir / "elsewhere.key"));
}

}  // namespace
}  // namespace qf::client
