/*
 * Tests EmbeddedFS lookups over a small sorted tree, and the cases of CleanTreePath. The files sit
 * under "public/" next to a sibling "publicity.txt", so every prefix match must stop at a slash.
 */
#include "internal/pkg/http/embedded_fs.h"

#include <gtest/gtest.h>

namespace lumora::http {
namespace {

// Each file's data is its own path, so a test can check a lookup by the data it returns. The hash
// is empty because nothing here reads it.
EmbeddedFile F(std::string_view path) { return {path, path, ""}; }

// This array is in byte order, as the constructor requires: '.' sorts before '/', so
// "public/a.txt" comes before "public/a/x.css".
const EmbeddedFile kFiles[] = {F("public/a.txt"), F("public/a/x.css"), F("public/a/y/z.js"),
                               F("public/b.html"), F("publicity.txt")};

TEST(EmbeddedFS, FindsFilesNotDirectories) {
  const EmbeddedFS fs(kFiles);
  ASSERT_NE(fs.Find("public/a/x.css"), nullptr);
  EXPECT_EQ(fs.Find("public/a/x.css")->data, "public/a/x.css");
  // Directories, trailing slashes, partial names and missing paths all give nullptr.
  for (const char* missing :
       {"", "public", "public/a", "public/a/", "public/a/x", "public/c", "public/a/x.css/", "zzz"})
    EXPECT_EQ(fs.Find(missing), nullptr) << missing;
  EXPECT_TRUE(fs.IsDir(""));
  EXPECT_TRUE(fs.IsDir("public/a/y"));
  EXPECT_FALSE(fs.IsDir("public/a.txt"));
  EXPECT_FALSE(fs.IsDir("publ"));
}

TEST(EmbeddedFS, ReadDirListsOneLevelSortedByName) {
  const EmbeddedFS fs(kFiles);
  const auto entries = fs.ReadDir("public");
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> got;
  for (const auto& e : *entries) got.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"a/", "a.txt", "b.html"}));
  EXPECT_FALSE(fs.ReadDir("public/b.html").has_value());
  EXPECT_FALSE(fs.ReadDir("nothing").has_value());
  // At the root, the "public" directory and "publicity.txt" are the only two entries.
  EXPECT_EQ(fs.ReadDir("")->size(), 2u);  // "public/" and "publicity.txt"
}

TEST(EmbeddedFS, SubTreeSeesOnlyItsOwnFiles) {
  const EmbeddedFS fs(kFiles);
  auto sub = fs.Sub("public");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  // The sub-tree's paths have the "public/" prefix stripped.
  EXPECT_EQ(sub->Paths(),
            (std::vector<std::string_view>{"a.txt", "a/x.css", "a/y/z.js", "b.html"}));
  ASSERT_NE(sub->Find("a/y/z.js"), nullptr);
  // The returned file still carries its path from the root of the whole tree.
  EXPECT_EQ(sub->Find("a/y/z.js")->path, "public/a/y/z.js");
  // "publicity.txt" lies outside the sub-tree's range, so Find returns nullptr.
  EXPECT_EQ(sub->Find("publicity.txt"), nullptr);
  auto deeper = sub->Sub("a/y");
  ASSERT_TRUE(deeper.ok());
  EXPECT_EQ(deeper->Paths(), (std::vector<std::string_view>{"z.js"}));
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
  for (const auto& c : cases) EXPECT_EQ(CleanTreePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lumora::http
