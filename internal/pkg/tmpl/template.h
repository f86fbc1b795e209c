// Templates: text with actions between "{{" and "}}", run over a key-to-value record (JSON).
//
// Two modes share the parser:
// - kHtml, for pages. The language: "{{.Field}}" inserts a field ("{{.A.B}}" a nested one,
//   "{{.}}" the whole record); "{{if .Field}}...{{else if .Other}}...{{else}}...{{end}}"
//   chooses by the field's truth (false, 0, "", null, an empty list or record and a missing
//   field are false); "{{/* ... */}}" is a comment. Each insertion is escaped for its place in
//   the HTML, as found when the template is parsed: element text, a quoted or unquoted
//   attribute value, a URL attribute (href, src, action... : at the start of the URL a scheme
//   other than http, https or mailto is replaced by "#ZgotmplZ", the URL is percent-normalised,
//   and after "?" or "#" fully percent-encoded), a style attribute or <style> (only plain CSS
//   words; anything else becomes "ZgotmplZ"). An {{if}} whose branches end in different places
//   of the page, and an insertion into a tag or attribute name, a <script> or an event-handler
//   attribute, are parse errors. A missing field prints nothing.
// - kText, for notification texts, which users write: only field actions, "{{.Field}}" with a
//   single name; anything else between the braces is a parse error. No escaping: strings print
//   as they are, booleans as true or false, numbers in their shortest form, null as
//   "<no value>"; a missing field, in any letter case, is an error when the template runs
//   ("... executing "<name>" at <.Field>: can't evaluate field Field"). A time goes into the
//   record as its text (TimeText in internal/pkg/time_text.h).
// In both modes blanks inside the braces are free, and a parse error reads
// "template: <name>:<line>: <what>".
//
// Thread-safety: a parsed Template and a TemplateSet are immutable; any number of threads may
// run them at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"

namespace lumora::tmpl {

enum class TemplateMode { kHtml, kText };

// Where a run writes its text, one piece after another. An error from the sink ends the run
// there: nothing more is given to it, and Execute returns that error.
using Sink = std::function<Error(std::string_view)>;

class Template {
 public:
  static Result<Template> Parse(std::string name, std::string_view text, TemplateMode mode);

  // Runs the template over data, handing the text to sink as it goes; after an error sink may
  // have been given the text before the failing action (or before the piece it refused).
  Error Execute(const nlohmann::json& data, const Sink& sink) const;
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

}  // namespace lumora::tmpl
