/*
 * Tests the embedded file tree and its lookup type. The generated tree must match the files under
 * internal/web/public on disk. A small hand-made EmbeddedFS checks Find, IsDir, ReadDir and Sub,
 * and a table checks CleanTreePath. Keys are paths relative to internal/web, so tree lookups begin
 * with "public/".
 */
#include "internal/web/http/embedded_fs.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lumora::web::http {
namespace {

// Encodes the digest as lowercase hex, high nibble first and two characters per byte. The result
// is compared with the sha256 each embedded file carries.
std::string HexSha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The build embeds what is on disk, byte for byte, and nothing else.
TEST(EmbeddedTree, HoldsEverySourceFileByteForByte) {
  const std::filesystem::path root = LUMORA_SOURCE_DIR "/internal/web";
  size_t on_disk = 0;
  // Counts the regular files on disk and compares that count with the tree's size below. The
  // lookups catch missing files and the count catches extra ones.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "public")) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    // generic_string gives forward slashes, which match the tree's keys.
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    const EmbeddedFile* file = EmbeddedTree().Find(rel);
    ASSERT_NE(file, nullptr) << rel;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_TRUE(file->data == bytes.str()) << rel;
    EXPECT_EQ(file->sha256, HexSha256(file->data)) << rel;
  }
  EXPECT_EQ(EmbeddedTree().size(), on_disk);
  // Requires more than ten files, so an empty or misplaced source directory cannot pass vacuously.
  EXPECT_GT(on_disk, 10u);
}

// Each fake file's data is its own path, so a lookup's data shows which entry it found. The sha256
// is left empty.
EmbeddedFile F(std::string_view path) { return {path, path, ""}; }

// "publicity.txt" starts with "public" but not "public/", so the tests can show that lookups
// respect separators.
const EmbeddedFile kFiles[] = {F("public/a.txt"), F("public/a/x.css"), F("public/a/y/z.js"),
                               F("public/b.html"), F("publicity.txt")};

TEST(EmbeddedFS, FindsFilesNotDirectories) {
  const EmbeddedFS fs(kFiles);
  ASSERT_NE(fs.Find("public/a/x.css"), nullptr);
  EXPECT_EQ(fs.Find("public/a/x.css")->data, "public/a/x.css");
  // Directories, partial names, trailing slashes and the empty path are not files.
  for (const char* missing :
       {"", "public", "public/a", "public/a/", "public/a/x", "public/c", "public/a/x.css/", "zzz"})
    EXPECT_EQ(fs.Find(missing), nullptr) << missing;
  // The empty path is the root, and the root is a directory.
  EXPECT_TRUE(fs.IsDir(""));
  EXPECT_TRUE(fs.IsDir("public/a/y"));
  EXPECT_FALSE(fs.IsDir("public/a.txt"));
  // "publ" is a prefix of real names but is neither a directory nor a file.
  EXPECT_FALSE(fs.IsDir("publ"));
}

TEST(EmbeddedFS, ReadDirListsOneLevelSortedByName) {
  const EmbeddedFS fs(kFiles);
  const auto entries = fs.ReadDir("public");
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> got;
  for (const auto& e : *entries) got.push_back(e.name + (e.is_dir ? "/" : ""));
  // Only direct children are listed, with directories and files sorted together by name, so "a"
  // comes before "a.txt".
  EXPECT_EQ(got, (std::vector<std::string>{"a/", "a.txt", "b.html"}));
  EXPECT_FALSE(fs.ReadDir("public/b.html").has_value());
  EXPECT_FALSE(fs.ReadDir("nothing").has_value());
  EXPECT_EQ(fs.ReadDir("")->size(), 2u);  // "public/" and "publicity.txt"
}

TEST(EmbeddedFS, SubTreeSeesOnlyItsOwnFiles) {
  const EmbeddedFS fs(kFiles);
  auto sub = fs.Sub("public");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  EXPECT_EQ(sub->Paths(),
            (std::vector<std::string_view>{"a.txt", "a/x.css", "a/y/z.js", "b.html"}));
  ASSERT_NE(sub->Find("a/y/z.js"), nullptr);
  // A sub-tree looks files up without its prefix, but the found file keeps its full path.
  EXPECT_EQ(sub->Find("a/y/z.js")->path, "public/a/y/z.js");
  EXPECT_EQ(sub->Find("publicity.txt"), nullptr);
  auto deeper = sub->Sub("a/y");
  ASSERT_TRUE(deeper.ok());
  EXPECT_EQ(deeper->Paths(), (std::vector<std::string_view>{"z.js"}));
  // Sub fails on a file and on a path that does not exist.
  EXPECT_FALSE(fs.Sub("public/b.html").ok());
  EXPECT_FALSE(fs.Sub("missing").ok());
}

TEST(CleanTreePath, ResolvesDotsAndNeverClimbsAboveTheRoot) {
  const struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"/css/style.css", "css/style.css"},
      {"css/style.css", "css/style.css"},
      {"//css///style.css", "css/style.css"},
      {"/css/./style.css", "css/style.css"},
      {"/js/../css/style.css", "css/style.css"},
      {"/css/", "css"},
      {"/", ""},
      {"", ""},
      {"/..", std::nullopt},
      {"/../public/index.html", std::nullopt},
      {"/css/../../x", std::nullopt},
      {"/a/..", ""},
      {"/...", "..."},
      {"/..\\..\\etc", "..\\..\\etc"},  // backslash is no separator here; nothing is named so
  };
  // A path that climbs above the root gives nullopt, and ".." inside the tree cancels the previous
  // segment. For example, "/js/../css/style.css" becomes "css/style.css".
  for (const auto& c : cases) EXPECT_EQ(CleanTreePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lumora::web::http
