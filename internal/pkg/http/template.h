// Templates: text with actions between "{{" and "}}", run over a key-to-value record (JSON).
//
// The language: "{{.Field}}" inserts a field ("{{.A.B}}" a nested one, "{{.}}" the whole
// record); "{{if .Field}}...{{else if .Other}}...{{else}}...{{end}}" chooses by the field's
// truth (false, 0, "", null, an empty list or record and a missing field are false);
// "{{/* ... */}}" is a comment. Blanks inside the braces are free. Anything else is a parse
// error, reported as "template: <name>:<line>: <what>".
//
// Two modes share the parser:
// - kHtml, for pages: each insertion is escaped for its place in the HTML, as found when the
//   template is parsed: element text, a quoted or unquoted attribute value, a URL attribute
//   (href, src, action... : at the start of the URL a scheme other than http, https or mailto is
//   replaced by "#ZgotmplZ", the URL is percent-normalised, and after "?" or "#" fully
//   percent-encoded), a style attribute or <style> (only plain CSS words; anything else becomes
//   "ZgotmplZ"). An {{if}} whose branches end in different places of the page, and an insertion
//   into a tag or attribute name, a <script> or an event-handler attribute, are parse errors. A
//   missing field prints nothing.
// - kText, for notification texts: no escaping; strings print as they are, booleans as true or
//   false, numbers in their shortest form, null as "<no value>"; a missing field is an error when
//   the template runs ("... executing "<name>" at <.Field>: can't evaluate field Field"). A
//   time goes into the record as its text (TimeText in internal/pkg/time_text.h).
//
// Thread-safety: a parsed Template and a TemplateSet are immutable; any number of threads may
// run them at once.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"
#include "internal/pkg/http/embedded_fs.h"

namespace lumora::http {

enum class TemplateMode { kHtml, kText };

class Template {
 public:
  static Result<Template> Parse(std::string name, std::string_view text, TemplateMode mode);

  // Runs the template over data, appending to out. On an error out is left as it was.
  Error Execute(const nlohmann::json& data, std::string& out) const;
  Result<std::string> Execute(const nlohmann::json& data) const;

  const std::string& name() const;

  struct Tree;

 private:
  explicit Template(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const Tree> tree_;
};

// Templates by name.
class TemplateSet {
 public:
  void Add(Template t);
  // The template called name, or nullptr.
  const Template* Lookup(std::string_view name) const;
  // Runs the template called name; an error when there is none or it fails.
  Result<std::string> Render(std::string_view name, const nlohmann::json& data) const;

 private:
  std::map<std::string, Template, std::less<>> templates_;
};

// text with the characters that HTML gives a meaning (& < > " ') written as character
// references: safe as element text and as a quoted attribute value.
std::string HtmlEscape(std::string_view text);

// Parses the files at paths of tree as HTML templates, each named by its file's base name.
// A missing file or a parse error is returned.
Result<TemplateSet> ParseTemplateFiles(const EmbeddedFS& tree,
                                       std::span<const std::string_view> paths);

}  // namespace lumora::http
