#include "internal/pkg/http/file_server.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/pkg/tmpl/template.h"
#include "internal/pkg/urlcode.h"

namespace lumora::http {

namespace {

constexpr std::string_view kIndex = "index.html";

struct ByteRange {
  uint64_t start = 0, length = 0;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a comma-separated header list, trimming each element and skipping empty ones.
std::vector<std::string_view> SplitList(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t comma = s.find(',');
    const std::string_view item = Trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Whether the If-Match / If-None-Match list holds etag; weak ("W/") tags compare by their
// opaque part when weak is set, and never match otherwise.
bool ListMatches(std::string_view list, std::string_view etag, bool weak) {
  for (std::string_view tag : SplitList(list)) {
    if (tag == "*") return true;
    if (tag.starts_with("W/")) {
      if (!weak) continue;
      tag.remove_prefix(2);
    }
    if (tag == etag) return true;
  }
  return false;
}

std::optional<uint64_t> ParseNumber(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// More ranges than this in one header are not worth their parts' overhead: the whole file goes.
constexpr size_t kMaxRanges = 32;

// Ranges that overlap or touch become one, standing where the first of them was asked for; the
// others keep the order the client gave (RFC 9110, section 14.6).
std::vector<ByteRange> Coalesce(std::vector<ByteRange> ranges) {
  std::vector<size_t> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return ranges[a].start < ranges[b].start || (ranges[a].start == ranges[b].start && a < b);
  });
  // (first position asked, merged range), built in order of start.
  std::vector<std::pair<size_t, ByteRange>> merged;
  for (const size_t i : order) {
    const ByteRange& r = ranges[i];
    if (!merged.empty()) {
      auto& [first, last] = merged.back();
      if (r.start <= last.start + last.length) {
        last.length = std::max(last.start + last.length, r.start + r.length) - last.start;
        first = std::min(first, i);
        continue;
      }
    }
    merged.emplace_back(i, r);
  }
  std::sort(merged.begin(), merged.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ByteRange> out;
  out.reserve(merged.size());
  for (const auto& [first, r] : merged) out.push_back(r);
  return out;
}

// The satisfiable ranges of a Range header over size bytes, coalesced. nullopt when the header
// does not parse or asks for more than kMaxRanges ranges (then it is ignored and the whole file
// is sent); an empty list when it parses but no range overlaps the file (416).
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  const auto specs = SplitList(header.substr(kUnit.size()));
  if (specs.empty() || specs.size() > kMaxRanges) return std::nullopt;
  std::vector<ByteRange> ranges;
  for (const std::string_view spec : specs) {
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = Trim(spec.substr(0, dash)), last = Trim(spec.substr(dash + 1));
    if (first.empty()) {  // "-n": the last n bytes
      const auto n = ParseNumber(last);
      if (!n) return std::nullopt;
      if (*n == 0 || size == 0) continue;
      const uint64_t len = std::min(*n, size);
      ranges.push_back({size - len, len});
      continue;
    }
    const auto start = ParseNumber(first);
    if (!start) return std::nullopt;
    uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
      const auto e = ParseNumber(last);
      if (!e || *e < *start) return std::nullopt;
      end = std::min(*e, end);
    }
    if (*start >= size) continue;
    ranges.push_back({*start, end - *start + 1});
  }
  return Coalesce(std::move(ranges));
}

std::string ContentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string Boundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 2; ++i) {
    uint64_t v = rng();
    for (int j = 0; j < 16; ++j, v >>= 4) b += kHex[v & 15];
  }
  return b;
}

// Sends body (or, for HEAD, only its length).
void Send(RequestContext& c, int status, std::string_view content_type, std::string_view body) {
  if (c.method() == "HEAD") {
    c.reply_headers().Set("Content-Length", std::to_string(body.size()));
    c.Data(status, content_type, std::string());
  } else {
    c.Data(status, content_type, std::string(body));
  }
}

// Sends (a part of) an embedded file, which lives as long as the program: without a copy.
void SendEmbedded(RequestContext& c, int status, std::string_view content_type,
                  std::string_view data) {
  if (c.method() == "HEAD") return Send(c, status, content_type, data);
  c.StaticData(status, content_type, data);
}

void NotFound(RequestContext& c) { c.Status(404); }

void LocalRedirect(RequestContext& c, std::string location) {
  if (!c.raw_query().empty()) location += "?" + c.raw_query();
  c.Redirect(301, location);
}

// The last segment of a slash path, trailing slashes ignored ("/a/b/" gives "b").
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void ServeListing(RequestContext& c, const std::vector<EmbeddedFS::Entry>& entries) {
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    const std::string name = e.name + (e.is_dir ? "/" : "");
    // Linked as one path segment, so that no name reads as a scheme, query or fragment.
    html += "<a href=\"" + PathSegmentEscape(e.name) + (e.is_dir ? "/" : "") + "\">" +
            tmpl::HtmlEscape(name) + "</a>\n";
  }
  html += "</pre>\n";
  Send(c, 200, "text/html; charset=utf-8", html);
}

void ServeFile(RequestContext& c, std::string_view name, const EmbeddedFile& file) {
  const std::string etag = "\"" + std::string(file.sha256.substr(0, 32)) + "\"";
  const std::string_view type = ContentTypeFor(name, file.data);
  auto& out = c.reply_headers();
  out.Set("Accept-Ranges", "bytes");
  out.Set("ETag", etag);

  const Headers& in = c.headers();
  if (in.Has("If-Match") && !ListMatches(in.Get("If-Match"), etag, false)) {
    c.Status(412);
    return;
  }
  if (in.Has("If-None-Match") && ListMatches(in.Get("If-None-Match"), etag, true)) {
    c.Status(c.method() == "GET" || c.method() == "HEAD" ? 304 : 412);
    return;
  }

  const uint64_t size = file.data.size();
  std::optional<std::vector<ByteRange>> ranges;
  // A Range under an If-Range that names another version is ignored: the client gets it all.
  if (in.Has("Range") && (!in.Has("If-Range") || in.Get("If-Range") == etag))
    ranges = ParseRanges(in.Get("Range"), size);
  if (!ranges) {
    SendEmbedded(c, 200, type, file.data);
    return;
  }
  if (ranges->empty()) {
    out.Set("Content-Range", "bytes */" + std::to_string(size));
    c.Status(416);
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    out.Set("Content-Range", ContentRange(r, size));
    SendEmbedded(c, 206, type, file.data.substr(r.start, r.length));
    return;
  }
  const std::string boundary = Boundary();
  std::string body;
  for (const ByteRange& r : *ranges) {
    body += (body.empty() ? "--" : "\r\n--") + boundary + "\r\n";
    body += "Content-Range: " + ContentRange(r, size) + "\r\n";
    body += "Content-Type: " + std::string(type) + "\r\n\r\n";
    body += file.data.substr(r.start, r.length);
  }
  body += "\r\n--" + boundary + "--\r\n";
  Send(c, 206, "multipart/byteranges; boundary=" + boundary, body);
}

void Serve(const EmbeddedFS& tree, RequestContext& c) {
  const std::string_view raw = c.Param("filepath");
  const std::optional<std::string> path = CleanTreePath(raw);
  if (!path) return NotFound(c);
  const EmbeddedFile* file = tree.Find(*path);
  if (!file && !tree.IsDir(*path)) return NotFound(c);

  if (raw.ends_with("/index.html")) return LocalRedirect(c, "./");
  if (file) {
    if (raw.ends_with('/')) return LocalRedirect(c, "../" + std::string(BaseName(*path)));
    return ServeFile(c, *path, *file);
  }
  if (!raw.ends_with('/')) return LocalRedirect(c, std::string(BaseName(raw)) + "/");
  const std::string index = path->empty() ? std::string(kIndex) : *path + "/" + std::string(kIndex);
  if (const EmbeddedFile* page = tree.Find(index)) return ServeFile(c, index, *page);
  ServeListing(c, *tree.ReadDir(*path));
}

bool LooksLikeText(std::string_view data) {
  data = data.substr(0, 512);
  for (const char ch : data) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 && ch != '\n' && ch != '\r' && ch != '\t' && ch != '\f' && ch != 0x1b)
      return false;
  }
  return true;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name, std::string_view data) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".less", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".md", "text/plain; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".scss", "text/plain; charset=utf-8"},
      {".styl", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  const std::string_view base = BaseName(name);
  if (const size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return LooksLikeText(data) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

Handler FileServer(EmbeddedFS tree) {
  return [tree = std::move(tree)](RequestContext& c) { Serve(tree, c); };
}

}  // namespace lumora::http
