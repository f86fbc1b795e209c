// The file server behind the real router and transport, over loopback.
#include <gtest/gtest.h>

#include "internal/pkg/http/file_server.h"
#include "internal/pkg/http/router.h"
#include "internal/web/public_tree.h"
#include "tests/support/http_client.h"

namespace lumora::web {
namespace {

using http::EmbeddedFile;
using http::EmbeddedFS;
using http::FileServer;
using http::Router;
using testsupport::HttpClient;
using testsupport::TestServer;

class StaticOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tree = EmbeddedTree().Sub("public");
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    tree_ = *tree;
    // Registration reports success with a falsy value; HEAD gets its own registration with the
    // same tree, so the raw HEAD below is answered by FileServer.
    ASSERT_FALSE(router_.GET("/static/*filepath", FileServer(tree_)));
    ASSERT_FALSE(router_.HEAD("/static/*filepath", FileServer(tree_)));
    server_ = std::make_unique<TestServer>(router_);
  }

  EmbeddedFS tree_;
  Router router_;
  // Members are destroyed in reverse order, so the server goes first, before the router and tree
  // it was built from.
  std::unique_ptr<TestServer> server_;
};

TEST_F(StaticOverHttp, FilesRangesConditionalsAndHead) {
  HttpClient client(server_->port());
  const EmbeddedFile* glyphs = tree_.Find("css/remixicon.glyph.json");
  ASSERT_NE(glyphs, nullptr);
  auto whole = client.Get("/static/css/remixicon.glyph.json");
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(whole->body == glyphs->data);
  // Kept for the conditional request below, which must match this exact tag.
  const std::string etag(whole->headers.Get("ETag"));

  // Range ends are inclusive: bytes=1-3 asks for three bytes from offset 1, hence substr(1, 3);
  // for a 500-byte file Content-Range would read "bytes 1-3/500".
  auto range = client.Get("/static/css/remixicon.glyph.json", {{"Range", "bytes=1-3"}});
  ASSERT_TRUE(range.ok());
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, glyphs->data.substr(1, 3));
  EXPECT_EQ(range->headers.Get("Content-Range"),
            "bytes 1-3/" + std::to_string(glyphs->data.size()));

  // Presenting the full reply's ETag back must give 304 with an empty body.
  auto cached = client.Get("/static/css/remixicon.glyph.json", {{"If-None-Match", etag}});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->status, 304);
  EXPECT_EQ(cached->body, "");

  // The HEAD is sent raw on the same connection as the next GET; Content-Length must still give
  // the file's full size, yet no body bytes may follow, or the next reply would be read from
  // inside them.
  ASSERT_FALSE(client.SendRaw("HEAD /static/css/style.css HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = client.ReadReply(true);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"),
            std::to_string(tree_.Find("css/style.css")->data.size()));
  EXPECT_EQ(head->body, "");
  // The connection is still in step: the next reply is the next request's.
  auto after = client.Get("/static/js/app.js");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->headers.Get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(StaticOverHttp, NothingOutsideTheTree) {
  HttpClient client(server_->port());
  // The same escape attempted in plain, percent-encoded dot, encoded slash, doubled slash and
  // backslash forms, plus the bare directory targets.
  for (const char* target :
       {"/static/nothing.css", "/static/../internal/pkg/http/CMakeLists.txt",
        "/static/%2e%2e/%2e%2e/http/CMakeLists.txt", "/static/..%2f..%2fhttp%2fCMakeLists.txt",
        "/static//../../http/embed_tree.cmake", "/static/..\\..\\http\\CMakeLists.txt",
        "/static/%2e%2e/", "/static/../"}) {
    auto reply = client.Get(target);
    ASSERT_TRUE(reply.ok()) << target << ": " << reply.error().message();
    // Either no such file, or the router's own answer for a path outside "/static/".
    EXPECT_EQ(reply->status, 404) << target;
    EXPECT_TRUE(reply->body.empty() || reply->body == "404 page not found") << target;
  }
}

}  // namespace
}  // namespace lumora::web
