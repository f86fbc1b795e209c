// The file server's conditional and range handling (If-Match, If-None-Match, If-Range, Range)
// and its path cleaning and redirects, over a small tree. A request comes in the text form of
// request_text.h; its target is served as "/static/*filepath".
// Oracles: a file's bytes are served as they are (whole, or the asked parts of it); parts never
// overlap or touch and are at most 32; no reply is larger than the file and its part headers;
// redirects stay on the site.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/http/embedded_fs.h"
#include "internal/pkg/http/file_server.h"
#include "tests/fuzz/oracle.h"
#include "tests/fuzz/request_text.h"

namespace {

using lumora::fuzz::Check;

using lumora::http::EmbeddedFile;
using lumora::http::EmbeddedFS;
using lumora::http::RequestContext;

// 3000 bytes cycling a to z, built once, so ranges can fall anywhere in a file larger than the
// short ones.
const std::string& Long() {
  static const std::string data = [] {
    std::string d;
    for (int i = 0; i < 3000; ++i) d += static_cast<char>('a' + i % 26);
    return d;
  }();
  return data;
}

// Only paths under "public/" are served. "secret.txt" sits beside that tree, so any path that
// escapes it would be caught below.
const std::vector<EmbeddedFile>& Files() {
  static const std::vector<EmbeddedFile> files = {
      {"public/digits.txt", "0123456789", "aaaabbbbccccddddeeeeffff0000111122223333444455556666"},
      {"public/empty.txt", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"public/long.txt", Long(),
       "1111111111111111111111111111111111111111111111111111111111111111"},
      {"public/sub/deeper/z.css", "z{}", "3333333333333333333333333333333333333333333333333333"},
      {"public/sub/index.html", "<p>sub</p>",
       "2222222222222222222222222222222222222222222222222222"},
      {"secret.txt", "SECRET", "5555555555555555555555555555555555555555555555555555"},
  };
  return files;
}

// "bytes a-b/size" into a, b and size.
bool ParseContentRange(std::string_view v, uint64_t& a, uint64_t& b, uint64_t& size) {
  // All three fields must be filled. For example, "bytes 2-5/10" gives a=2, b=5, size=10.
  return std::sscanf(std::string(v).c_str(), "bytes %lu-%lu/%lu", &a, &b, &size) == 3;
}

void CheckPart(std::string_view content_range, std::string_view part, std::string_view file) {
  uint64_t a = 0, b = 0, size = 0;
  Check(ParseContentRange(content_range, a, b, size), "Content-Range parses");
  Check(size == file.size() && a <= b && b < size, "Content-Range lies in the file");
  // b is inclusive, so the part is b-a+1 bytes; "bytes 2-5/10" on digits.txt must be "2345".
  Check(part == file.substr(a, b - a + 1), "a part holds the file's bytes");
}

// Walks the body part by part: a boundary line, headers up to a blank line, then exactly the
// header's count of bytes and a CRLF. A boundary followed by "--" closes the body.
void CheckMultipart(std::string_view type, std::string_view body, std::string_view file) {
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  Check(type.starts_with(kPrefix), "multipart type");
  const std::string delim = "--" + std::string(type.substr(kPrefix.size()));
  struct Span {
    uint64_t a, b;
  };
  std::vector<Span> spans;
  size_t at = 0;
  for (;;) {
    Check(body.compare(at, delim.size(), delim) == 0, "boundary where a part begins");
    at += delim.size();
    if (body.compare(at, 4, "--\r\n") == 0) {
      Check(at + 4 == body.size(), "nothing after the closing boundary");
      break;
    }
    const size_t head_end = body.find("\r\n\r\n", at);
    Check(head_end != std::string_view::npos, "part headers end");
    const std::string_view head = body.substr(at, head_end - at);
    const size_t cr = head.find("Content-Range: ");
    Check(cr != std::string_view::npos, "part has a Content-Range");
    // 15 is the length of "Content-Range: ".
    const std::string_view range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    uint64_t a = 0, b = 0, size = 0;
    Check(ParseContentRange(range, a, b, size), "part Content-Range parses");
    Check(b >= a && b < file.size(), "part lies in the file");
    const size_t data = head_end + 4;
    CheckPart(range, body.substr(data, b - a + 1), file);
    spans.push_back({a, b});
    // The step uses the header's length, so a wrong Content-Range throws the next boundary check
    // off.
    at = data + (b - a + 1);
    Check(body.compare(at, 2, "\r\n") == 0, "part ends with a line break");
    at += 2;
  }
  // One range comes back as a plain 206 with its own Content-Range, so a multipart reply needs at
  // least two parts.
  Check(spans.size() >= 2 && spans.size() <= 32, "between 2 and 32 parts");
  for (size_t i = 0; i < spans.size(); ++i)
    for (size_t j = i + 1; j < spans.size(); ++j)
      Check(spans[i].b + 1 < spans[j].a || spans[j].b + 1 < spans[i].a,
            "parts neither overlap nor touch");
  // Allows 160 bytes per part for its boundary and headers, plus the closing delimiter and its
  // dashes and CRLF.
  Check(body.size() <= file.size() + spans.size() * 160 + delim.size() + 8,
        "no larger than the file and its part headers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once for all runs; Sub roots the served tree at "public".
  static const EmbeddedFS root(Files());
  static const EmbeddedFS tree = *root.Sub("public");
  static const lumora::http::Handler serve = lumora::http::FileServer(tree);

  auto r =
      lumora::fuzz::ParseRequestText(std::string_view(reinterpret_cast<const char*>(data), size));
  // Inputs the transport would reject are dropped, and any method other than HEAD is served as
  // GET.
  if (!lumora::fuzz::TransportWouldPass(r)) return 0;
  const std::string method = r.method == "HEAD" ? "HEAD" : "GET";
  RequestContext c(method, "/static" + r.target, std::move(r.headers));
  if (!c.path().starts_with("/static/")) return 0;  // the route would not match
  // Strips "/static" but keeps the leading slash: "/static/a" gives "/a".
  const std::string filepath = c.path().substr(7);
  c.SetParams({{"filepath", filepath}});
  serve(c);

  const auto& out = c.reply_headers();
  const std::string_view body = c.reply_content();
  const int status = c.status();
  if (status == 301) {
    Check(lumora::fuzz::IsLocalLocation(out.Get("Location")), "redirect stays on the site",
          out.Get("Location"));
    return 0;
  }
  // Repeats the lookup on its own: a directory stands for its index.html, and the tree root ""
  // stands for "index.html".
  const auto clean = lumora::http::CleanTreePath(filepath);
  const EmbeddedFile* file = clean ? tree.Find(*clean) : nullptr;
  if (file == nullptr && clean && tree.IsDir(*clean))
    file = tree.Find(clean->empty() ? "index.html" : *clean + "/index.html");
  if (file == nullptr) {
    // Without a file, only 404 or a 200 directory listing is allowed; a HEAD listing has no body
    // to show the <pre>.
    Check(status == 404 ||
              (status == 200 && (method == "HEAD" || body.find("<pre>") != std::string::npos)),
          "no file: not found or a listing");
    return 0;
  }
  Check(file->path != "secret.txt", "nothing outside the tree");
  const std::string_view want = file->data;
  const bool head = method == "HEAD";
  if (head) Check(body.empty(), "HEAD has no body");
  // Each status the file server can give, with what its body must hold.
  switch (status) {
    case 200:
      if (!head) Check(body == want, "the whole file");
      break;
    case 206:
      if (head) break;
      if (out.Has("Content-Range")) {
        CheckPart(out.Get("Content-Range"), body, want);
      } else {
        CheckMultipart(out.Get("Content-Type"), body, want);
      }
      break;
    case 304:
    case 412:
      Check(body.empty(), "no body for a failed condition");
      break;
    case 416:
      Check(out.Get("Content-Range") == "bytes */" + std::to_string(want.size()), "416 size");
      break;
    default:
      Check(false, "a status the file server gives");
  }
  return 0;
}
