#include "internal/pkg/http/file_server.h"

#include <gtest/gtest.h>

namespace lumora::http {
namespace {

// Runs handler as the router would for the route "/static/*filepath".
RequestContext Get(const Handler& handler, std::string target, Headers headers = {},
                   std::string method = "GET") {
  RequestContext c(std::move(method), std::move(target), std::move(headers));
  EXPECT_TRUE(c.path().starts_with("/static/")) << c.path();
  // The filepath parameter keeps its leading slash: for "/static/sub/" it is "/sub/".
  c.SetParams({{"filepath", c.path().substr(std::string_view("/static").size())}});
  handler(c);
  return c;
}

Headers H(std::initializer_list<Headers::Field> fields) {
  Headers h;
  // Each field goes through Add, so one call can build a request's Range and If-Range pair.
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

TEST(ContentTypeFor, ByExtensionElseSniffed) {
  // The extension matches regardless of case ("APP.JS"). A name with no extension, or an unknown
  // one, falls back to the content: text gives text/plain and control bytes give
  // application/octet-stream.
  EXPECT_EQ(ContentTypeFor("a/APP.JS", ""), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("LICENSE", "Apache License\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("blob", std::string_view("\x00\x01\x02", 3)),
            "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("x.unknown", "plain words"), "text/plain; charset=utf-8");
}

// ---- a small tree, with a file outside the served sub-tree

const EmbeddedFile kFiles[] = {
    {"public/digits.txt", "0123456789", "aaaabbbbccccddddeeeeffff0000111122223333444455556666"},
    {"public/index.html", "<p>home</p>", "1111111111111111111111111111111111111111111111111111"},
    {"public/sub/a&b.txt", "x", "22222222222222222222222222222222222222222222222222222"},
    {"public/sub/deeper/z.css", "z{}", "3333333333333333333333333333333333333333333333333333"},
    {"public/sub/q?:.txt", "q", "444444444444444444444444444444444444444444444444444"},
    {"secret.txt", "SECRET", "5555555555555555555555555555555555555555555555555555"},
};

// Only entries under "public/" are reachable, with that prefix stripped, so "secret.txt" exists in
// the tree but must never be served.
Handler Small() { return FileServer(*EmbeddedFS(kFiles).Sub("public")); }

// The ETag is the first 32 characters of digits.txt's third field, in quotes:
// "aaaabbbbccccddddeeeeffff00001111".
constexpr std::string_view kDigitsTag = "\"aaaabbbbccccddddeeeeffff00001111\"";

TEST(FileServer, NothingOutsideTheTreeAndNothingUnknown) {
  const Handler serve = Small();
  // Each target tries to climb out of the sub-tree or name a missing file. The forms are plain and
  // percent-encoded "..", an encoded slash, backslashes, double encoding ("%252e" must not be
  // decoded twice), a trailing encoded NUL, and the root-level name itself.
  for (const char* target :
       {"/static/nothing.txt", "/static/sub/nothing/", "/static/../secret.txt",
        "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt", "/static/%2E%2E%2Fsecret.txt",
        "/static/sub/../../secret.txt", "/static//..//secret.txt", "/static/../", "/static/%2e%2e/",
        "/static/..\\secret.txt", "/static/%5c..%5csecret.txt", "/static/%252e%252e/secret.txt",
        "/static/digits.txt%00", "/static/sub/./../..", "/static/secret.txt"}) {
    auto c = Get(serve, target);
    // Each of these ends as a bare 404, with no body and no Content-Type.
    EXPECT_EQ(c.status(), 404) << target;
    EXPECT_EQ(c.reply_content(), "") << target;
    EXPECT_FALSE(c.reply_headers().Has("Content-Type")) << target;
  }
}

TEST(FileServer, CleansDotSegmentsInsideTheTree) {
  const Handler serve = Small();
  // Empty and dot segments are resolved after decoding, and a ".." that stays inside the tree is
  // allowed: "sub/%2e%2e/digits.txt" becomes "digits.txt".
  for (const char* target : {"/static//digits.txt", "/static/sub/../digits.txt",
                             "/static/./digits.txt", "/static/sub/%2e%2e/digits.txt"}) {
    auto c = Get(serve, target);
    EXPECT_EQ(c.status(), 200) << target;
    EXPECT_EQ(c.reply_content(), "0123456789") << target;
  }
}

TEST(FileServer, DirectoriesIndexListingAndCanonicalRedirects) {
  const Handler serve = Small();
  // A directory asked for with its trailing slash serves its index.html when it has one.
  auto root = Get(serve, "/static/");
  EXPECT_EQ(root.status(), 200);
  EXPECT_EQ(root.reply_content(), "<p>home</p>");
  EXPECT_EQ(root.reply_headers().Get("Content-Type"), "text/html; charset=utf-8");

  auto listing = Get(serve, "/static/sub/");
  EXPECT_EQ(listing.status(), 200);
  EXPECT_EQ(listing.reply_headers().Get("Content-Type"), "text/html; charset=utf-8");
  // With no index, the directory's entries are listed one per line, and directories are marked
  // with a trailing slash. Each href is percent-escaped and each shown name is HTML-escaped: "&"
  // becomes "%26" in the link and "&amp;" in the text.
  EXPECT_EQ(listing.reply_content(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%26b.txt\">a&amp;b.txt</a>\n"
            "<a href=\"deeper/\">deeper/</a>\n"
            "<a href=\"q%3F%3A.txt\">q?:.txt</a>\n"
            "</pre>\n");

  const struct {
    const char* target;
    const char* location;
  } redirects[] = {
      {"/static/sub", "sub/"},           {"/static/sub?x=1", "sub/?x=1"},
      {"/static/sub/deeper", "deeper/"}, {"/static/digits.txt/", "../digits.txt"},
      {"/static/index.html", "./"},
  };
  // Each Location is relative to the last path segment and keeps the query. A directory gains its
  // slash ("sub" to "sub/"), a file loses one ("digits.txt/" to "../digits.txt"), and index.html
  // goes back to its directory as "./".
  for (const auto& r : redirects) {
    auto c = Get(serve, r.target);
    EXPECT_EQ(c.status(), 301) << r.target;
    EXPECT_EQ(c.reply_headers().Get("Location"), r.location) << r.target;
  }
}

// A listing links each name as one path segment: only letters, digits and "-._~" stay, so that
// no name reads as a scheme, a query, a fragment or a deeper path.
TEST(FileServer, AListingEscapesEveryOtherByteOfANameInItsLink) {
  // The name holds the sub-delimiters, a space, "#", "%" and a two-byte UTF-8 character. That
  // character is escaped byte by byte as "%C3%A9", and only "~-_." stay as they are.
  static const EmbeddedFile files[] = {
      {"public/odd/!$'()*+,;=@ #%~-_.\xc3\xa9.txt", "x", "6666666666666666666666666666666666666"},
  };
  const Handler serve = FileServer(*EmbeddedFS(files).Sub("public"));
  auto listing = Get(serve, "/static/odd/");
  EXPECT_EQ(listing.status(), 200);
  EXPECT_NE(listing.reply_content().find(
                "<a href=\"%21%24%27%28%29%2A%2B%2C%3B%3D%40%20%23%25~-_.%C3%A9.txt\">"),
            std::string_view::npos)
      << listing.reply_content();
}

TEST(FileServer, HeadSendsTheLengthWithoutTheBody) {
  const Handler serve = Small();
  // HEAD keeps every header a GET would send, Content-Length "10" included, but sends no body.
  auto c = Get(serve, "/static/digits.txt", {}, "HEAD");
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(c.reply_content(), "");
  EXPECT_EQ(c.reply_headers().Get("Content-Length"), "10");
  EXPECT_EQ(c.reply_headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(c.reply_headers().Get("ETag"), kDigitsTag);

  // A ranged HEAD reports the part's length: bytes 2-4 is three bytes.
  auto ranged = Get(serve, "/static/digits.txt", H({{"Range", "bytes=2-4"}}), "HEAD");
  EXPECT_EQ(ranged.status(), 206);
  EXPECT_EQ(ranged.reply_content(), "");
  EXPECT_EQ(ranged.reply_headers().Get("Content-Length"), "3");
}

TEST(FileServer, ConditionalRequests) {
  const Handler serve = Small();
  const std::string tag(kDigitsTag);
  // If-None-Match compares weakly, so a "W/" prefix still matches, a list matches when any member
  // does, and "*" matches; each match is a 304 with no body. A date in If-Modified-Since still
  // gets the whole file here.
  const struct {
    const char* header;
    std::string value;
    int status;
  } cases[] = {
      {"If-None-Match", tag, 304},
      {"If-None-Match", "W/" + tag, 304},
      {"If-None-Match", "\"other\", " + tag, 304},
      {"If-None-Match", "*", 304},
      {"If-None-Match", "\"other\"", 200},
      {"If-Match", tag, 200},
      {"If-Match", "\"other\"", 412},
      {"If-Match", "W/" + tag, 412},  // If-Match compares strongly
      {"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT", 200},
  };
  // The ETag goes out with 200, 304 and 412 alike.
  for (const auto& k : cases) {
    auto c = Get(serve, "/static/digits.txt", H({{k.header, k.value}}));
    EXPECT_EQ(c.status(), k.status) << k.header << ": " << k.value;
    EXPECT_EQ(c.reply_content(), k.status == 200 ? "0123456789" : "")
        << k.header << ": " << k.value;
    EXPECT_EQ(c.reply_headers().Get("ETag"), kDigitsTag);
  }
}

TEST(FileServer, SingleRanges) {
  const Handler serve = Small();
  const struct {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes= 1-1 ", 206, "1", "bytes 1-1/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=20-30, 40-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      // Ranges that do not parse are ignored.
      {"bytes=x-y", 200, "0123456789", ""},
      {"bytes=5-2", 200, "0123456789", ""},
      {"bytes=", 200, "0123456789", ""},
      {"lines=0-1", 200, "0123456789", ""},
      // Overlapping and adjacent ranges are one range.
      {"bytes=0-9,0-9", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=2-4,3-6", 206, "23456", "bytes 2-6/10"},
      {"bytes=5-6,2-4", 206, "23456", "bytes 2-6/10"},
      {"bytes=-2,0-7", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=4-4,1-2,3-3", 206, "1234", "bytes 1-4/10"},
  };
  // Accept-Ranges is sent on every reply, whether it is 206, 416 or a full reply after an ignored
  // Range.
  for (const auto& k : cases) {
    auto c = Get(serve, "/static/digits.txt", H({{"Range", k.range}}));
    EXPECT_EQ(c.status(), k.status) << k.range;
    EXPECT_EQ(c.reply_content(), k.body) << k.range;
    EXPECT_EQ(c.reply_headers().Get("Content-Range"), k.content_range) << k.range;
    EXPECT_EQ(c.reply_headers().Get("Accept-Ranges"), "bytes") << k.range;
  }
  // If-Range: the range holds only for the current version.
  auto same = Get(serve, "/static/digits.txt",
                  H({{"Range", "bytes=0-1"}, {"If-Range", std::string(kDigitsTag)}}));
  // Only an If-Range equal to the current ETag keeps the range; any other value gets the whole
  // file with 200.
  EXPECT_EQ(same.status(), 206);
  EXPECT_EQ(same.reply_content(), "01");
  auto other = Get(serve, "/static/digits.txt", H({{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}));
  EXPECT_EQ(other.status(), 200);
  EXPECT_EQ(other.reply_content(), "0123456789");
}

TEST(FileServer, MultipleRangesAsMultipart) {
  const Handler serve = Small();
  // "-2" names the last two bytes, 8-9, which do not touch 0-1, so the two parts stay apart and
  // the reply is multipart.
  auto c = Get(serve, "/static/digits.txt", H({{"Range", "bytes=0-1, -2"}}));
  ASSERT_EQ(c.status(), 206);
  const std::string_view type = c.reply_headers().Get("Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  // The boundary is read back from Content-Type, so the body check holds whatever boundary the
  // server picks.
  const std::string b(type.substr(kPrefix.size()));
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(c.reply_content(), "--" + b +
                                   "\r\nContent-Range: bytes 0-1/10\r\n"
                                   "Content-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                                   b +
                                   "\r\nContent-Range: bytes 8-9/10\r\n"
                                   "Content-Type: text/plain; charset=utf-8\r\n\r\n89\r\n--" +
                                   b + "--\r\n");
  // Each part carries its own Content-Range, so the reply as a whole has none.
  EXPECT_FALSE(c.reply_headers().Has("Content-Range"));
}

// The parts that stay apart after coalescing keep the client's order; a coalesced part stands
// where the first of its ranges did.
TEST(FileServer, CoalescedPartsKeepTheClientsOrder) {
  const Handler serve = Small();
  // 8-8 and 9-9 join into 8-9 in the place of 8-8, 0-0 and 1-1 join into 0-1, and 5-5 stays: three
  // parts in the order 8-9, 0-1, 5-5.
  auto c = Get(serve, "/static/digits.txt", H({{"Range", "bytes=8-8,0-0,9-9,1-1,5-5"}}));
  ASSERT_EQ(c.status(), 206);
  std::vector<std::string> parts;
  const std::string body(c.reply_content());
  for (size_t at = 0; (at = body.find("Content-Range: bytes ", at)) != std::string::npos; ++at)
    parts.push_back(body.substr(at + 21, body.find('/', at) - at - 21));
  EXPECT_EQ(parts, (std::vector<std::string>{"8-9", "0-1", "5-5"}));
}

// Many small ranges cost more than the file: past 32 of them the whole file is sent. A reply
// never outgrows the file by more than its part headers.
TEST(FileServer, ManyRangesGetTheWholeFile) {
  EmbeddedFile big{"public/big.bin", {}, "6666666666666666666666666666666666666666666666666666"};
  const std::string data(16 * 1024, 'x');
  // At 16 KiB of 'x', 32 one-byte parts with their headers (6400 bytes at most) stay well below
  // the file's size.
  big.data = data;
  const Handler serve = FileServer(*EmbeddedFS(std::span(&big, 1)).Sub("public"));
  // ranges(n, step) asks for n one-byte ranges at 0, step, 2*step and so on; with step 1 they are
  // all adjacent.
  const auto ranges = [](int n, int step) {
    std::string h = "bytes=";
    for (int i = 0; i < n; ++i)
      h += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    return h;
  };
  // The cap counts the ranges asked, not the parts left after merging: 3000 adjacent ranges merge
  // into one yet still get the whole file. 32 apart are served as parts of at most 200 bytes each,
  // and three copies of 0-100 become one plain 101-byte range.
  const struct {
    std::string range;
    int status;
    size_t most;
  } cases[] = {
      {ranges(3000, 1), 200, data.size()},    // adjacent: one range, but too many asked
      {ranges(3000, 5), 200, data.size()},    // apart
      {ranges(33, 100), 200, data.size()},    //
      {ranges(32, 100), 206, 32 * 200},       // 32 parts of one byte and their headers
      {"bytes=0-100,0-100,0-100", 206, 101},  // one range
  };
  for (const auto& k : cases) {
    auto c = Get(serve, "/static/big.bin", H({{"Range", k.range}}));
    // Failure messages show only the first 40 characters of a Range header that can run to
    // thousands.
    EXPECT_EQ(c.status(), k.status) << k.range.substr(0, 40);
    EXPECT_LE(c.reply_content().size(), k.most) << k.range.substr(0, 40);
  }
}

}  // namespace
}  // namespace lumora::http
