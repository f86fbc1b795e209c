// The service's own tree: what the build embeds, how the file server serves each of its files,
// and the page templates parsed from it.
#include "internal/web/public_tree.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/pkg/http/file_server.h"
#include "internal/store/schema/schema.h"

namespace lumora::web {
namespace {

using http::EmbeddedFile;
using http::EmbeddedFS;
using http::Handler;
using http::RequestContext;

// Runs handler as the router would for the route "/static/*filepath".
RequestContext Get(const Handler& handler, std::string target) {
  RequestContext c("GET", std::move(target));
  // Drops only "/static", so filepath keeps its leading slash. "/static/css/style.css" gives
  // "/css/style.css".
  c.SetParams({{"filepath", c.path().substr(std::string_view("/static").size())}});
  handler(c);
  return c;
}

// Lowercase hex of the SHA-256 digest, two characters per byte, used to check each file's stored
// sha256.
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
  // Each regular file on disk must be in the tree with identical bytes and checksum; the size
  // check afterwards catches extra entries.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "public")) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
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
  EXPECT_GT(on_disk, 10u);
}

// The settings page's script fills an empty text with the same default a settings row starts
// with (it keeps a copy of its own: it cannot read the store's).
TEST(EmbeddedTree, TheSettingsScriptOffersTheStoresDefaultPushTexts) {
  const EmbeddedFile* script = EmbeddedTree().Find("public/js/config.js");
  ASSERT_NE(script, nullptr);
  // Each line is matched whole, including its quotes, semicolon and newline, so the script must
  // declare these constants in exactly this form.
  for (const std::string& line :
       {"const DEFAULT_ON_TEMPLATE = '" + std::string(store::schema::kDefaultOnTemplate) + "';\n",
        "const DEFAULT_OFF_TEMPLATE = '" + std::string(store::schema::kDefaultOffTemplate) +
            "';\n"})
    EXPECT_NE(script->data.find(line), std::string_view::npos) << line;
}

TEST(FileServer, ServesEveryFileOfThePublicTreeWithItsType) {
  // Serving from the "public" sub-tree means request paths carry no "public/" prefix.
  const auto tree = EmbeddedTree().Sub("public");
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const Handler serve = http::FileServer(*tree);
  // Lists every expected file with its exact Content-Type. A file missing from the tree fails the
  // Find below.
  const std::map<std::string, std::string> want = {
      {"css/normalize-5.0.0.min.css", "text/css; charset=utf-8"},
      {"css/remixicon.css", "text/css; charset=utf-8"},
      {"css/remixicon.eot", "application/vnd.ms-fontobject"},
      {"css/remixicon.ttf", "font/ttf"},
      {"css/remixicon.woff", "font/woff"},
      {"css/remixicon.woff2", "font/woff2"},
      {"css/remixicon.svg", "image/svg+xml"},
      {"css/remixicon.symbol.svg", "image/svg+xml"},
      {"css/remixicon.glyph.json", "application/json"},
      {"css/remixicon.less", "text/plain; charset=utf-8"},
      {"css/remixicon.module.less", "text/plain; charset=utf-8"},
      {"css/remixicon.scss", "text/plain; charset=utf-8"},
      {"css/remixicon.styl", "text/plain; charset=utf-8"},
      {"css/symbol.html", "text/html; charset=utf-8"},
      {"css/unicode.html", "text/html; charset=utf-8"},
      {"css/remixicon.LICENSE", "text/plain; charset=utf-8"},
      {"css/normalize.LICENSE.md", "text/plain; charset=utf-8"},
      {"css/style.css", "text/css; charset=utf-8"},
      {"js/app.js", "text/javascript; charset=utf-8"},
      {"js/config.js", "text/javascript; charset=utf-8"},
      {"config.html", "text/html; charset=utf-8"},
      {"login.html", "text/html; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
  };
  for (const auto& [path, type] : want) {
    const EmbeddedFile* file = tree->Find(path);
    ASSERT_NE(file, nullptr) << path;
    // A file server answers ".../index.html" with a redirect to its directory, which serves it.
    auto c = Get(serve, path == "index.html" ? "/static/" : "/static/" + path);
    EXPECT_EQ(c.status(), 200) << path;
    EXPECT_EQ(c.reply_headers().Get("Content-Type"), type) << path;
    EXPECT_TRUE(c.reply_content() == file->data) << path;
    // Every served file gets an ETag of the same fixed length.
    EXPECT_EQ(c.reply_headers().Get("ETag").size(), 34u) << path;
  }
  // Every file of the tree has a type of its own, not a guess.
  for (const std::string_view path : tree->Paths())
    EXPECT_NE(http::ContentTypeFor(path, tree->Find(path)->data), "application/octet-stream")
        << path;
  // The vendored stylesheet must keep its leading banner line unchanged.
  const std::string_view normalize = tree->Find("css/normalize-5.0.0.min.css")->data;
  EXPECT_TRUE(normalize.starts_with(
      "/*! normalize.css v5.0.0 | MIT License | github.com/necolas/normalize.css */\n"));
}

TEST(PageTemplates, ParseFromTheEmbeddedTreeByBaseName) {
  // Parses from the whole tree, not the sub-tree; the pages are then looked up by base name.
  auto pages = ParsePageTemplates(EmbeddedTree());
  ASSERT_TRUE(pages.ok()) << pages.error().message();
  for (const char* name : {"index.html", "config.html", "login.html"})
    EXPECT_NE(pages->Lookup(name), nullptr) << name;
  // index.html renders with null data.
  EXPECT_TRUE(pages->Render("index.html", nullptr).ok());

  // With OIDCAvailable true, the login page links to the OIDCLoginURL given.
  auto with =
      pages->Render("login.html", {{"OIDCAvailable", true}, {"OIDCLoginURL", "/sso/login"}});
  ASSERT_TRUE(with.ok()) << with.error().message();
  EXPECT_NE(with->find("href=\"/sso/login\""), std::string::npos);
  auto without = pages->Render("login.html", {{"OIDCAvailable", false}});
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->find("/sso/login"), std::string::npos);
  // With the link turned off, the page shows no URL and no unrendered template markers.
  EXPECT_EQ(without->find("{{"), std::string::npos);

  // An unknown page name is an error with this exact message.
  EXPECT_EQ(pages->Render("nope.html", nullptr).error().message(),
            "no template named \"nope.html\"");
}

TEST(PageTemplates, ATreeWithoutThePagesIsAnError) {
  static const EmbeddedFile files[] = {{"public/ok.html", "<p>{{.A}}</p>", ""}};
  // A tree without the three pages fails to parse even though the template it does hold is valid.
  EXPECT_FALSE(ParsePageTemplates(EmbeddedFS(files)).ok());
}

}  // namespace
}  // namespace lumora::web
