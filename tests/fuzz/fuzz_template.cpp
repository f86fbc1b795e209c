// The template engine. An input whose first byte is even is a value inserted into a page at
// each kind of place; an odd one is a template of its own (HTML or text by the second byte),
// parsed and run over a small record.
// Oracle for inserted values: each comes out escaped for its place: in element text and quoted
// attribute values no markup character and no bare "&"; in an unquoted attribute value also no
// blank, "=" or "`"; at the start of a URL no scheme but http, https and mailto.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/pkg/tmpl/template.h"
#include "tests/fuzz/oracle.h"

namespace {

using lumora::fuzz::Check;

using lumora::tmpl::Template;
using lumora::tmpl::TemplateMode;

// One insertion and the fixed text that follows it in the page below.
struct Place {
  const char* after;  // the template text from the end of the insertion to the next one
  char stop;          // the first character that an escaped insertion cannot hold here
  const char* what;
};

// The page: each insertion ends where the character `stop` first appears.
constexpr std::string_view kPage =
    "<p>{{.V}}</p>"
    "<div title=\"{{.V}}\"></div>"
    "<div title='{{.V}}'></div>"
    "<div title={{.V}}></div>"
    "<a href=\"{{.V}}\">u</a>"
    "<a href=\"/s?q={{.V}}\">q</a>"
    "<p style=\"color: {{.V}}\">c</p>";
constexpr Place kPlaces[] = {
    {"</p><div title=\"", '<', "element text"},
    {"\"></div><div title='", '"', "double-quoted attribute"},
    {"'></div><div title=", '\'', "single-quoted attribute"},
    {"></div><a href=\"", '>', "unquoted attribute"},
    {"\">u</a><a href=\"/s?q=", '"', "URL"},
    {"\">q</a><p style=\"color: ", '"', "URL query"},
    {"\">c</p>", '"', "style"},
};

bool IsReference(std::string_view s) {
  // "&name;" or "&#digits;"
  const size_t semi = s.find(';');
  if (semi == std::string_view::npos || semi < 2 || semi > 10) return false;
  for (size_t i = 1; i < semi; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i == 1 && c == '#');
    if (!ok) return false;
  }
  return true;
}

void CheckEscaped(std::string_view inserted, const Place& place) {
  for (size_t i = 0; i < inserted.size(); ++i) {
    const char c = inserted[i];
    Check(c != '<' && c != '>' && c != '"' && c != '\'', place.what, inserted);
    if (c == '&') Check(IsReference(inserted.substr(i)), place.what, inserted);
    if (place.stop == '>') {
      const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
      Check(!blank && c != '=' && c != '`', place.what, inserted);
    }
  }
}

void CheckUrlStart(std::string_view inserted) {
  if (inserted == "#ZgotmplZ") return;
  const size_t end = inserted.find_first_of("/?#");
  const std::string_view head = inserted.substr(0, end);
  const size_t colon = head.find(':');
  if (colon == std::string_view::npos) return;
  std::string scheme(head.substr(0, colon));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Check(scheme == "http" || scheme == "https" || scheme == "mailto", "URL scheme", inserted);
}

void InsertEverywhere(std::string_view value) {
  static const Template page = Template::Parse("page", kPage, TemplateMode::kHtml).value();
  const auto out = page.Execute(nlohmann::json{{"V", value}});
  Check(out.ok(), "the page runs");
  std::string_view rest = out.value();
  Check(rest.starts_with("<p>"), "page start", rest);
  rest.remove_prefix(3);
  for (const Place& place : kPlaces) {
    const size_t stop = rest.find(place.stop);
    Check(stop != std::string_view::npos, place.what, rest);
    const std::string_view inserted = rest.substr(0, stop);
    CheckEscaped(inserted, place);
    if (std::string_view(place.what) == "URL") CheckUrlStart(inserted);
    rest.remove_prefix(stop);
    Check(rest.starts_with(place.after), place.what, rest);
    rest.remove_prefix(std::string_view(place.after).size());
  }
  Check(rest.empty(), "page end", rest);
}

void RunTemplate(std::string_view text, TemplateMode mode) {
  const auto t = Template::Parse("fuzz", text, mode);
  if (!t.ok()) return;
  const nlohmann::json record = {{"Name", "<b>\"x\" & 'y'</b>"},
                                 {"Status", true},
                                 {"Time", "2025-01-02 03:04:05"},
                                 {"N", 0},
                                 {"List", {1, 2}},
                                 {"Nested", {{"Deeper", "javascript:alert(1)"}}}};
  (void)t.value().Execute(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    // Records are JSON, whose strings are UTF-8: a value that is not never reaches a page.
    try {
      (void)nlohmann::json(rest).dump();
    } catch (const nlohmann::json::exception&) {
      return 0;
    }
    InsertEverywhere(rest);
  } else if (size > 1) {
    RunTemplate(rest.substr(1), rest[0] % 2 == 0 ? TemplateMode::kHtml : TemplateMode::kText);
  }
  return 0;
}
