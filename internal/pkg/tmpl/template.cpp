/*
 * Compiles and runs templates over JSON data. Parser splits the text into tokens at "{{...}}"
 * actions and builds a tree of text, field and if nodes. In HTML mode, Contextualize then walks
 * that tree with the Ctx state machine of Advance, works out where in the page each field lands,
 * and fixes its Escaper once, at parse time. Run later walks the same tree, looks each field up in
 * the data, and writes text and escaped values to a Sink piece by piece. Text mode allows only
 * one-name fields, writes values unescaped, and fails on a missing field; HTML mode writes nothing
 * for one.
 */
#include "internal/pkg/tmpl/template.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/pkg/urlcode.h"

namespace lumora::tmpl {

namespace {

using nlohmann::json;

// ---- where an insertion stands in an HTML page, and how it is escaped

enum class Escape : uint8_t {
  kNone,      // text mode
  kHtml,      // element text, comments, RCDATA (<title>, <textarea>)
  kAttr,      // plain attribute value
  kUrlStart,  // URL attribute, nothing before the insertion: the scheme is checked
  kUrlPath,   // URL attribute, before any "?" or "#"
  kUrlQuery,  // URL attribute, after "?" or "#"
  kCss,       // <style> or a style attribute
};

// in_attr and unquoted are set only for attribute values; unquoted makes AppendHtml also escape
// blanks, '=' and '`', which would end or change an unquoted value.
struct Escaper {
  Escape kind = Escape::kNone;
  bool in_attr = false;   // the result goes into an attribute value
  bool unquoted = false;  // ... without quotes
};

// The states Advance moves through while reading literal HTML; the state at an insertion decides
// its escaping in EscaperAt.
enum class St : uint8_t {
  kText,
  kTagName,
  kTag,  // inside a tag, between attributes
  kAttrName,
  kAfterName,
  kBeforeValue,
  kValue,
  kComment,
  kDecl,  // <!DOCTYPE ...>, <?...>
  kRaw,   // the body of <script>, <style>, <title> or <textarea>
};
enum class Delim : uint8_t { kDouble, kSingle, kUnquoted };
enum class AttrKind : uint8_t { kPlain, kUrl, kJs, kCss };
enum class UrlPart : uint8_t { kStart, kPath, kQuery };

// Compared whole with == to join the two branches of an if, so every member, tag and attr_name
// included, has to match.
struct Ctx {
  St st = St::kText;
  Delim delim = Delim::kDouble;
  AttrKind attr = AttrKind::kPlain;
  UrlPart url = UrlPart::kStart;
  // Set when the tag being read is an end tag, which never opens a raw body.
  bool closing = false;
  std::string tag;        // the element whose tag is being read, or whose raw body this is
  std::string attr_name;  // the attribute whose name is being read
  bool operator==(const Ctx&) const = default;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names come lowercased from Advance. A "data-" prefix is dropped first, so "data-href" is a URL.
// Any name starting with "on" is script, and any containing src, uri or url is a URL too, so
// "imgsrc" counts.
AttrKind ClassifyAttr(std::string_view name) {
  if (name.starts_with("data-")) name.remove_prefix(5);
  if (name.starts_with("xmlns")) return AttrKind::kUrl;
  if (name.starts_with("on")) return AttrKind::kJs;
  if (name == "style") return AttrKind::kCss;
  static constexpr std::string_view kUrlAttrs[] = {
      "action", "archive",    "background", "cite", "classid",  "codebase",
      "data",   "formaction", "href",       "icon", "longdesc", "manifest",
      "ping",   "poster",     "profile",    "src",  "srcset",   "usemap"};
  for (const std::string_view u : kUrlAttrs)
    if (name == u) return AttrKind::kUrl;
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos)
    return AttrKind::kUrl;
  return AttrKind::kPlain;
}

// Runs at '>'. After an opening script, style, title or textarea the state becomes kRaw and tag is
// kept, since that body ends only at the matching end tag; otherwise tag is cleared.
void EndTag(Ctx& c) {
  const bool raw = !c.closing && (c.tag == "script" || c.tag == "style" || c.tag == "title" ||
                                  c.tag == "textarea");
  c.st = raw ? St::kRaw : St::kText;
  if (!raw) c.tag.clear();
  c.closing = false;
  c.attr = AttrKind::kPlain;
  c.url = UrlPart::kStart;
  c.attr_name.clear();
}

// Back between attributes; the URL part resets so that the next URL attribute starts at kStart.
void EndValue(Ctx& c) {
  c.st = St::kTag;
  c.attr = AttrKind::kPlain;
  c.url = UrlPart::kStart;
  c.attr_name.clear();
}

// Moves c over the literal text s.
void Advance(Ctx& c, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char ch = s[i];
    switch (c.st) {
      case St::kText: {
        const size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) return;
        // A "<" or "</" that ends the literal may open a tag whose name an insertion gives:
        // treat it as a tag, so that the insertion is refused rather than written as markup.
        if (lt + 1 >= n || (s[lt + 1] == '/' && lt + 2 >= n)) {
          c.st = St::kTagName;
          // "a<" leaves closing false; "a</" sets it.
          c.closing = lt + 1 < n;
          c.tag.clear();
          return;
        }
        const char next = s[lt + 1];
        if (IsAlpha(next)) {
          c.st = St::kTagName;
          c.closing = false;
          // Only the first letter is taken here; kTagName appends the rest lowercased, so "<Title"
          // gives tag "title".
          c.tag = std::string(1, Lower(next));
          i = lt + 2;
        } else if (next == '/' && lt + 2 < n && IsAlpha(s[lt + 2])) {
          c.st = St::kTagName;
          c.closing = true;
          c.tag = std::string(1, Lower(s[lt + 2]));
          i = lt + 3;
        } else if (s.substr(lt, 4) == "<!--") {
          c.st = St::kComment;
          i = lt + 4;
        } else if (next == '!' || next == '?' || next == '/') {
          c.st = St::kDecl;
          i = lt + 2;
        } else {
          // A '<' followed by anything else, as in "a < b", stays plain text.
          i = lt + 1;
        }
        continue;
      }
      case St::kTagName:
        // A '/', as in "<br/", ends the name just like a blank.
        if (IsSpace(ch) || ch == '/') {
          c.st = St::kTag;
        } else if (ch == '>') {
          EndTag(c);
        } else {
          c.tag += Lower(ch);
        }
        break;
      case St::kTag:
        if (ch == '>') {
          EndTag(c);
        } else if (!IsSpace(ch) && ch != '/') {
          c.st = St::kAttrName;
          c.attr_name = std::string(1, Lower(ch));
        }
        break;
      case St::kAttrName:
      case St::kAfterName:
        if (ch == '=') {
          c.attr = ClassifyAttr(c.attr_name);
          c.st = St::kBeforeValue;
        } else if (ch == '>') {
          EndTag(c);
        } else if (ch == '/') {
          c.st = St::kTag;
          c.attr_name.clear();
        } else if (IsSpace(ch)) {
          c.st = St::kAfterName;
        } else if (c.st == St::kAfterName) {  // a new attribute without a value before it
          c.st = St::kAttrName;
          c.attr_name = std::string(1, Lower(ch));
        } else {
          c.attr_name += Lower(ch);
        }
        break;
      case St::kBeforeValue:
        if (ch == '"' || ch == '\'') {
          c.st = St::kValue;
          c.delim = ch == '"' ? Delim::kDouble : Delim::kSingle;
        } else if (ch == '>') {
          EndTag(c);
        } else if (!IsSpace(ch)) {
          c.st = St::kValue;
          c.delim = Delim::kUnquoted;
          continue;  // ch is the value's first character
        }
        break;
      case St::kValue:
        if ((c.delim == Delim::kDouble && ch == '"') || (c.delim == Delim::kSingle && ch == '\'') ||
            (c.delim == Delim::kUnquoted && IsSpace(ch))) {
          EndValue(c);
        } else if (c.delim == Delim::kUnquoted && ch == '>') {
          EndTag(c);
        } else if (c.attr == AttrKind::kUrl && c.url != UrlPart::kQuery) {
          c.url = ch == '?' || ch == '#' ? UrlPart::kQuery : UrlPart::kPath;
        }
        break;
      case St::kComment: {
        // Without "-->" in this literal, the comment carries on into the next node.
        const size_t end = s.find("-->", i);
        if (end == std::string_view::npos) return;
        c.st = St::kText;
        i = end + 3;
        continue;
      }
      case St::kDecl: {
        const size_t end = s.find('>', i);
        if (end == std::string_view::npos) return;
        c.st = St::kText;
        i = end + 1;
        continue;
      }
      case St::kRaw: {
        // The body ends at "</tag" followed by a blank, "/" or ">", in any letter case.
        size_t at = i;
        for (;;) {
          at = s.find("</", at);
          if (at == std::string_view::npos) return;
          // after is where the tag name would end; same starts false when that lies past the
          // literal's end.
          const size_t after = at + 2 + c.tag.size();
          bool same = after <= n;
          for (size_t k = 0; same && k < c.tag.size(); ++k) same = Lower(s[at + 2 + k]) == c.tag[k];
          // An end tag cut off by the literal's end (after == n) counts as well, so a literal
          // ending in "</style" leaves c in kTagName.
          if (same && (after == n || IsSpace(s[after]) || s[after] == '/' || s[after] == '>')) {
            c.st = St::kTagName;
            c.closing = true;
            i = after;
            break;
          }
          // Not this element's end tag: search again past this "</".
          at += 2;
        }
        continue;
      }
    }
    // States that read one character at a time all arrive here.
    ++i;
  }
}

// How an insertion at c is escaped, and c after it; nullopt where nothing may be inserted,
// with why in refused. Scripts take no insertions: a value can only be made safe there by
// knowing whether it lands in code, a string, a template literal or a comment, and no page
// needs one.
std::optional<Escaper> EscaperAt(Ctx& c, std::string_view& refused) {
  // Set before the switch as the reason for the tag and attribute-name states; the script and
  // handler cases replace it.
  refused = "in a tag or attribute name";
  switch (c.st) {
    // Comments and declarations are escaped like element text.
    case St::kText:
    case St::kComment:
    case St::kDecl:
      return Escaper{Escape::kHtml};
    case St::kRaw:
      if (c.tag == "script") {
        refused = "inside a script";
        return std::nullopt;
      }
      if (c.tag == "style") return Escaper{Escape::kCss};
      return Escaper{Escape::kHtml};
    case St::kTagName:
    case St::kTag:
    case St::kAttrName:
    case St::kAfterName:
      return std::nullopt;
    // An insertion right after '=' begins an unquoted value, so c moves into the value as if it
    // had started.
    case St::kBeforeValue:
      c.st = St::kValue;
      c.delim = Delim::kUnquoted;
      break;
    case St::kValue:
      break;
  }
  // Attribute values escape as HTML by default; kind changes below for CSS and URL attributes.
  Escaper e{Escape::kAttr, true, c.delim == Delim::kUnquoted};
  switch (c.attr) {
    case AttrKind::kPlain:
      break;
    case AttrKind::kJs:
      refused = "inside an event handler attribute";
      return std::nullopt;
    case AttrKind::kCss:
      e.kind = Escape::kCss;
      break;
    case AttrKind::kUrl:
      e.kind = c.url == UrlPart::kStart  ? Escape::kUrlStart
               : c.url == UrlPart::kPath ? Escape::kUrlPath
                                         : Escape::kUrlQuery;
      // Once an insertion has begun the URL, a later one in the same value is escaped as path, so
      // the scheme check applies only at the very start.
      if (c.url == UrlPart::kStart) c.url = UrlPart::kPath;
      break;
  }
  return e;
}

// ---- escaping functions

void AppendHtml(std::string& out, std::string_view s, bool unquoted) {
  // Each character is handled on its own; '\0' is replaced by a fixed three-byte sequence instead
  // of being passed on.
  for (const char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        if (unquoted && (IsSpace(ch) || ch == '=' || ch == '`')) {
          // Written as a decimal character reference, so a space becomes "&#32;".
          out += fmt::format("&#{};", static_cast<int>(ch));
        } else {
          out += ch;
        }
    }
  }
}

// Percent-encodes s; with keep_reserved the URL's own delimiters (and existing escapes) stay,
// so that a whole URL keeps its meaning.
std::string UrlEncode(std::string_view s, bool keep_reserved) {
  return lumora::PercentEncode(s, keep_reserved ? "!#$&*+,/:;=?@[]%" : "");
}

// No ':' at all, or a '/' before the first one, means no scheme: "page" and "/a:b" pass. Otherwise
// the lowercased scheme must be http, https or mailto, so "JavaScript:x" fails.
bool SafeScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos)
    return true;  // a relative URL
  std::string scheme;
  for (const char ch : url.substr(0, colon)) scheme += Lower(ch);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Only ASCII letters and digits, blank, '#', '%', '.', ',', '_' and '-' pass. The cast keeps
// isalnum's argument in range, and bytes from 0x80 up are refused.
bool PlainCss(std::string_view s) {
  for (const char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (!(u < 0x80 && std::isalnum(u)) &&
        std::string_view(" #%.,_-").find(ch) == std::string_view::npos)
      return false;
  }
  return true;
}

// The text form of a value, as both modes print it.
std::string Print(const json& v, TemplateMode mode) {
  // Strings print as they are, without quotes. Null or discarded prints "<no value>" in text mode
  // and nothing in HTML. Numbers, booleans, arrays and objects print as compact JSON, with invalid
  // UTF-8 replaced instead of throwing.
  switch (v.type()) {
    case json::value_t::string:
      return v.get_ref<const std::string&>();
    case json::value_t::null:
    case json::value_t::discarded:
      return mode == TemplateMode::kText ? "<no value>" : "";
    default:
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

void AppendEscaped(std::string& out, const json& v, const Escaper& e, TemplateMode mode) {
  switch (e.kind) {
    case Escape::kNone:
      out += Print(v, mode);
      return;
    case Escape::kHtml:
    case Escape::kAttr:
      AppendHtml(out, Print(v, mode), e.unquoted);
      return;
    case Escape::kUrlStart: {
      const std::string s = Print(v, mode);
      // A URL with any other scheme is replaced by a fixed placeholder instead of being written.
      AppendHtml(out, SafeScheme(s) ? UrlEncode(s, true) : "#ZgotmplZ", e.unquoted);
      return;
    }
    case Escape::kUrlPath:
      AppendHtml(out, UrlEncode(Print(v, mode), true), e.unquoted);
      return;
    case Escape::kUrlQuery:
      AppendHtml(out, UrlEncode(Print(v, mode), false), e.unquoted);
      return;
    case Escape::kCss: {
      const std::string s = Print(v, mode);
      // A value with any other character is replaced by a placeholder. Inside a <style> body the
      // result goes out as it is; in a style attribute it is also HTML-escaped.
      const std::string_view safe = PlainCss(s) ? std::string_view(s) : "ZgotmplZ";
      if (e.in_attr) {
        AppendHtml(out, safe, e.unquoted);
      } else {
        out += safe;
      }
      return;
    }
  }
}

// A missing field (null pointer) is false, as are null, false, zero, empty strings and empty
// containers; everything else is true.
bool Truthy(const json* v) {
  if (!v) return false;
  switch (v->type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return v->get<bool>();
    case json::value_t::number_integer:
      return v->get<int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v->get<uint64_t>() != 0;
    case json::value_t::number_float:
      return v->get<double>() != 0;
    case json::value_t::string:
      return !v->get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !v->empty();
  }
  return false;
}

// ---- the parsed tree

struct Node {
  // then_ and else_ hold an if's branches; an else-if chain is stored as an if node that is the
  // only entry of its parent's else_.
  enum class Kind : uint8_t { kText, kField, kIf } kind = Kind::kText;
  std::string text;                 // kText: the literal; kField, kIf: the field as written
  std::vector<std::string> fields;  // kField, kIf: the path; empty for "."
  int line = 0, column = 0;
  Escaper escaper;                 // kField
  std::vector<Node> then_, else_;  // kIf
};

}  // namespace

// Held by Template through a shared_ptr and built only in Parse.
struct Template::Tree {
  std::string name;
  TemplateMode mode = TemplateMode::kHtml;
  std::vector<Node> nodes;
};

namespace {

// Lex produces these as a flat list that List and If then read in order. A successful Lex always
// ends the list with kEof, so List stops there.
struct Token {
  enum class Kind : uint8_t { kText, kField, kIf, kElse, kElseIf, kEnd, kEof } kind;
  std::string text;  // kText: the literal; kField, kIf, kElseIf: the field as written
  std::vector<std::string> fields;
  int line = 0, column = 0;
};

class Parser {
 public:
  Parser(std::string_view name, std::string_view text, TemplateMode mode)
      : name_(name), text_(text), mode_(mode) {}

  // stop is the token that ended the top-level list, and only kEof is allowed there.
  Result<std::vector<Node>> Run() {
    if (Error err = Lex(); err) return err;
    std::vector<Node> nodes;
    const Token* stop = nullptr;
    if (Error err = List(nodes, stop); err) return err;
    if (stop->kind == Token::Kind::kEnd) return Fail(stop->line, "unexpected {{end}}");
    if (stop->kind != Token::Kind::kEof) return Fail(stop->line, "unexpected {{else}}");
    return nodes;
  }

  Error Fail(int line, std::string_view what) const {
    return Error(fmt::format("template: {}:{}: {}", name_, line, what));
  }

 private:
  // A field reference: "." or ".A.B" (names of letters, digits and "_", not starting with a
  // digit).
  static std::optional<std::vector<std::string>> Field(std::string_view s) {
    if (s == ".") return std::vector<std::string>{};
    std::vector<std::string> out;
    while (!s.empty()) {
      if (s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
      size_t len = 0;
      while (len < s.size() &&
             (IsAlpha(s[len]) || s[len] == '_' || (len > 0 && s[len] >= '0' && s[len] <= '9')))
        ++len;
      if (len == 0) return std::nullopt;
      out.emplace_back(s.substr(0, len));
      s.remove_prefix(len);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  static std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
  }

  // Cuts the text at each "{{" and the next "}}". line and line_start follow the newlines, so each
  // action gets the line and 1-based column of its "{{"; count_lines also runs over the action's
  // body, so an action spread over several lines moves the count on.
  Error Lex() {
    size_t pos = 0;
    int line = 1;
    size_t line_start = 0;
    auto count_lines = [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k)
        if (text_[k] == '\n') {
          ++line;
          line_start = k + 1;
        }
    };
    while (pos < text_.size()) {
      const size_t open = text_.find("{{", pos);
      const size_t text_end = open == std::string_view::npos ? text_.size() : open;
      if (text_end > pos)
        tokens_.push_back({Token::Kind::kText, std::string(text_.substr(pos, text_end - pos))});
      count_lines(pos, text_end);
      if (open == std::string_view::npos) break;
      const int action_line = line;
      // Columns count bytes from the start of the line: "ab{{" gives column 3.
      const int column = static_cast<int>(open - line_start) + 1;
      const size_t close = text_.find("}}", open + 2);
      if (close == std::string_view::npos) return Fail(action_line, "unclosed action");
      const std::string_view body = TrimBlanks(text_.substr(open + 2, close - open - 2));
      count_lines(open, close);
      pos = close + 2;
      if (Error err = Action(body, action_line, column); err) return err;
    }
    tokens_.push_back({Token::Kind::kEof, "", {}, line, 0});
    return {};
  }

  Error Action(std::string_view body, int line, int column) {
    auto word = [&](std::string_view w) {
      // w counts as a word only when a blank or the end follows it, so "ifx" is not read as an if.
      return body.starts_with(w) && (body.size() == w.size() || IsSpace(body[w.size()]));
    };
    if (body.empty()) return Fail(line, "missing value for command");
    if (mode_ == TemplateMode::kText) {
      // Texts that users write take fields only: nothing there can loop, call or choose.
      const auto fields = Field(body);
      if (!fields || fields->size() != 1)
        return Fail(line, fmt::format("{{{{{}}}}} is not a field action: a text template takes "
                                      "only fields, as in {{{{.Name}}}}",
                                      body));
      tokens_.push_back({Token::Kind::kField, std::string(body), std::move(*fields), line, column});
      return {};
    }
    if (body.starts_with("/*")) {
      if (body.size() < 4 || !body.ends_with("*/")) return Fail(line, "unclosed comment");
      return {};
    }
    if (body == "end") {
      tokens_.push_back({Token::Kind::kEnd, "", {}, line, column});
      return {};
    }
    if (body == "else") {
      tokens_.push_back({Token::Kind::kElse, "", {}, line, column});
      return {};
    }
    Token::Kind kind = Token::Kind::kField;
    std::string_view operand = body;
    if (word("else")) {
      operand = TrimBlanks(body.substr(4));
      // After "else" only "if" may follow, and it too must end at a blank or at the end.
      if (!operand.starts_with("if") || (operand.size() > 2 && !IsSpace(operand[2])))
        return Fail(line, fmt::format("unexpected \"{}\" after else", operand));
      kind = Token::Kind::kElseIf;
      operand = TrimBlanks(operand.substr(2));
    } else if (word("if")) {
      kind = Token::Kind::kIf;
      operand = TrimBlanks(body.substr(2));
    }
    if (operand.empty()) return Fail(line, "missing value for if");
    auto fields = Field(operand);
    if (!fields) return Fail(line, fmt::format("unexpected \"{}\" in action", operand));
    tokens_.push_back({kind, std::string(operand), std::move(*fields), line, column});
    return {};
  }

  // Reads nodes up to the next {{else}}, {{else if}}, {{end}} or the end, which stop names.
  Error List(std::vector<Node>& nodes, const Token*& stop) {
    for (;;) {
      // next_ is shared by List and If, so nested calls consume tokens in order; t and stop stay
      // valid because tokens_ no longer grows once Lex is done.
      const Token& t = tokens_[next_++];
      switch (t.kind) {
        case Token::Kind::kText:
          nodes.push_back({Node::Kind::kText, t.text});
          break;
        case Token::Kind::kField:
          nodes.push_back({Node::Kind::kField, t.text, t.fields, t.line, t.column});
          break;
        case Token::Kind::kIf: {
          Node n;
          if (Error err = If(t, n); err) return err;
          nodes.push_back(std::move(n));
          break;
        }
        default:
          stop = &t;
          return {};
      }
    }
  }

  // Reads the rest of the {{if}} (or {{else if}}) opened by t, its {{end}} included.
  Error If(const Token& t, Node& n) {
    n = {Node::Kind::kIf, t.text, t.fields, t.line, t.column};
    const Token* stop = nullptr;
    if (Error err = List(n.then_, stop); err) return err;
    if (stop->kind == Token::Kind::kElseIf) {
      Node inner;
      // An {{else if}} is read as a nested if whose {{end}} also closes this one, so a whole chain
      // needs only one {{end}}.
      if (Error err = If(*stop, inner); err) return err;
      n.else_.push_back(std::move(inner));
      return {};
    }
    if (stop->kind == Token::Kind::kElse) {
      if (Error err = List(n.else_, stop); err) return err;
      // After {{else}}, the list may be closed only by {{end}}.
      if (stop->kind == Token::Kind::kElse || stop->kind == Token::Kind::kElseIf)
        return Fail(stop->line, "expected end; found {{else}}");
    }
    // Reaching the end without {{end}} is reported at the if's own line.
    if (stop->kind == Token::Kind::kEof)
      return Fail(t.line, "unexpected EOF: {{if}} is never closed by {{end}}");
    return {};
  }

  std::string_view name_, text_;
  TemplateMode mode_;
  std::vector<Token> tokens_;
  size_t next_ = 0;
};

// Finds each insertion's place in the page and its escaper; c is the place before nodes.
Error Contextualize(std::vector<Node>& nodes, Ctx& c, const Parser& p) {
  for (Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::kText:
        Advance(c, n.text);
        break;
      case Node::Kind::kField: {
        std::string_view refused;
        const auto e = EscaperAt(c, refused);
        if (!e) return p.Fail(n.line, fmt::format("{{{{{}}}}} {}", n.text, refused));
        n.escaper = *e;
        break;
      }
      case Node::Kind::kIf: {
        Ctx then_ctx = c, else_ctx = c;
        if (Error err = Contextualize(n.then_, then_ctx, p); err) return err;
        if (Error err = Contextualize(n.else_, else_ctx, p); err) return err;
        // Branches that leave a URL at different parts join on the part escaped the most.
        if (then_ctx.url != else_ctx.url) then_ctx.url = else_ctx.url = UrlPart::kQuery;
        if (!(then_ctx == else_ctx))
          return p.Fail(n.line, "{{if}} branches end in different places of the HTML");
        c = std::move(then_ctx);
        break;
      }
    }
  }
  return {};
}

// Follows the path one object key at a time. A non-object along the way or a missing key gives
// nullptr, and an empty path gives data itself.
const json* Lookup(const json& data, const std::vector<std::string>& fields) {
  const json* v = &data;
  for (const std::string& f : fields) {
    if (!v->is_object()) return nullptr;
    const auto it = v->find(f);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

// piece is a single buffer reused for every field, so each sink call gets the text of one node;
// the first sink error stops the run.
Error Run(const Template::Tree& t, const std::vector<Node>& nodes, const json& data,
          const Sink& out, std::string& piece) {
  // Stands in for a missing field in HTML mode, and Print turns it into nothing.
  static const json kNull;
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::kText) {
      if (Error err = out(n.text)) return err;
      continue;
    }
    const json* v = Lookup(data, n.fields);
    // In text mode, a missing field fails with its line and column and the last name of its path.
    if (!v && t.mode == TemplateMode::kText)
      return Error(
          fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: can't evaluate field {}",
                      t.name, n.line, n.column, t.name, n.text, n.fields.back()));
    if (n.kind == Node::Kind::kField) {
      piece.clear();
      AppendEscaped(piece, v ? *v : kNull, n.escaper, t.mode);
      if (Error err = out(piece)) return err;
    } else if (Error err = Run(t, Truthy(v) ? n.then_ : n.else_, data, out, piece); err) {
      return err;
    }
  }
  return {};
}

}  // namespace

// HTML templates are contextualized only once, here, so Execute does no HTML analysis of its own.
Result<Template> Template::Parse(std::string name, std::string_view text, TemplateMode mode) {
  Parser parser(name, text, mode);
  auto nodes = parser.Run();
  if (!nodes.ok()) return nodes.error();
  if (mode == TemplateMode::kHtml) {
    Ctx c;
    if (Error err = Contextualize(*nodes, c, parser); err) return err;
  }
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  tree->mode = mode;
  tree->nodes = std::move(*nodes);
  return Template(std::move(tree));
}

// Each call starts a fresh buffer for Run to reuse across the fields.
Error Template::Execute(const nlohmann::json& data, const Sink& sink) const {
  std::string piece;
  return Run(*tree_, tree_->nodes, data, sink, piece);
}

// On error, out is cut back to its length before the call, so a failed run leaves no partial text.
Error Template::Execute(const nlohmann::json& data, std::string& out) const {
  const size_t before = out.size();
  Error err = Execute(data, [&out](std::string_view text) {
    out += text;
    return Error();
  });
  if (err) out.resize(before);
  return err;
}

Result<std::string> Template::Execute(const nlohmann::json& data) const {
  std::string out;
  if (Error err = Execute(data, out); err) return err;
  return out;
}

const std::string& Template::name() const { return tree_->name; }

// A template whose name is already in the set replaces the earlier one; the name is copied before
// t is moved into the map.
void TemplateSet::Add(Template t) {
  std::string name = t.name();
  templates_.insert_or_assign(std::move(name), std::move(t));
}

const Template* TemplateSet::Lookup(std::string_view name) const {
  const auto it = templates_.find(name);
  return it == templates_.end() ? nullptr : &it->second;
}

// An unknown name gives an error that names it.
Result<std::string> TemplateSet::Render(std::string_view name, const nlohmann::json& data) const {
  const Template* t = Lookup(name);
  if (!t) return Error(fmt::format("no template named \"{}\"", name));
  return t->Execute(data);
}

// Uses quoted-attribute escaping, which also suits element text; blanks, '=' and '`' are left as
// they are.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  AppendHtml(out, text, false);
  return out;
}

}  // namespace lumora::tmpl
