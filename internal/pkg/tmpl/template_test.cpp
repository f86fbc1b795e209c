/*
 * Tests the template engine only through Parse, the three Execute forms and the error text they
 * return. Most tests are tables: each row pairs a template, its input and the exact output or
 * message wanted. Html folds parse and run failures into its returned string so that every row
 * compares one value. Further tests check the sink rule (a refused piece ends the run after the
 * pieces already handed over) and that a failed run leaves the caller's string unchanged.
 */
#include "internal/pkg/tmpl/template.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumora::tmpl {
namespace {

using nlohmann::json;

// Parsing under the name "t" is why every expected message reads "template: t:...". The "PARSE
// ERROR: " and "EXEC ERROR: " prefixes make a failure show up as a mismatch in EXPECT_EQ rather
// than as an unchecked dereference of a failed Result.
std::string Html(std::string_view text, const json& data) {
  auto t = Template::Parse("t", text, TemplateMode::kHtml);
  if (!t.ok()) return "PARSE ERROR: " + t.error().message();
  auto out = t->Execute(data);
  return out.ok() ? *out : "EXEC ERROR: " + out.error().message();
}

// Each row stores its value under the key "V", and the wanted text shows which escaper the parser
// chose for that place. For example, "a b=c`" in an unquoted attribute becomes
// "a&#32;b&#61;c&#96;", because there a blank, "=" or backtick would end or split the value, while
// in element text only the HTML-special characters change.
TEST(HtmlTemplate, EscapesEachInsertionForItsPlace) {
  const struct {
    const char* text;
    json value;
    const char* want;
  } cases[] = {
      // element text
      {"<p>{{.V}}</p>", "<script>alert('x') & \"y\"</script>",
       "<p>&lt;script&gt;alert(&#39;x&#39;) &amp; &#34;y&#34;&lt;/script&gt;</p>"},
      {"<p>{{.V}}</p>", 42, "<p>42</p>"},
      {"<p>{{.V}}</p>", false, "<p>false</p>"},
      {"<!-- {{.V}} -->", "-->", "<!-- --&gt; -->"},
      {"<title>{{.V}}</title>", "</title><b>", "<title>&lt;/title&gt;&lt;b&gt;</title>"},
      {"<script>x</script><p>{{.V}}</p>", "<i>", "<script>x</script><p>&lt;i&gt;</p>"},
      // attribute values
      {"<div title=\"{{.V}}\">", "\" onmouseover=\"x", "<div title=\"&#34; onmouseover=&#34;x\">"},
      {"<div title='{{.V}}'>", "' x='", "<div title='&#39; x=&#39;'>"},
      {"<div title={{.V}}>", "a b=c`", "<div title=a&#32;b&#61;c&#96;>"},
      {"<div a=1 b title=\"{{.V}}\">", "<>", "<div a=1 b title=\"&lt;&gt;\">"},
      // URLs: the scheme at the start, normalised before the query, encoded after it
      {"<a href=\"{{.V}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", "java\tscript:x", "<a href=\"#ZgotmplZ\">"},
      {"<img src=\"{{.V}}\">", "data:text/html,<b>", "<img src=\"#ZgotmplZ\">"},
      {"<A HREF='{{.V}}'>", "vbscript:x", "<A HREF='#ZgotmplZ'>"},
      {"<x data-url=\"{{.V}}\">", "javascript:x", "<x data-url=\"#ZgotmplZ\">"},
      {"<form action={{.V}}>", "javascript:x", "<form action=#ZgotmplZ>"},
      {"<a href=\"{{.V}}\">", "https://h.example/a b?q=1&r=\"2\"",
       "<a href=\"https://h.example/a%20b?q=1&amp;r=%222%22\">"},
      {"<a href=\"{{.V}}\">", "/auth/oidc/login", "<a href=\"/auth/oidc/login\">"},
      {"<a href=\"{{.V}}\">", "/a:b", "<a href=\"/a:b\">"},
      {"<a href=\"{{.V}}\">", "mailto:a@b.example", "<a href=\"mailto:a@b.example\">"},
      {"<a href=\"/u/{{.V}}\">", "javascript:x", "<a href=\"/u/javascript:x\">"},
      {"<a href=\"/s?q={{.V}}\">", "a&b c/d'", "<a href=\"/s?q=a%26b%20c%2Fd%27\">"},
      {"<a href=\"/s#{{.V}}\">", "x y", "<a href=\"/s#x%20y\">"},
      // CSS
      {"<p style=\"color: {{.V}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.V}}\">", "red; background: url(x)", "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { color: {{.V}} }</style>", "}</style>", "<style>p { color: ZgotmplZ }</style>"},
      // what is missing prints nothing
      {"<p>{{.Missing}}|{{.V.Deeper}}</p>", "x", "<p>|</p>"},
  };
  // The one-key object {{"V", value}} is the record, and streaming k.text after the check names
  // the failing row in the test output.
  for (const auto& k : cases) EXPECT_EQ(Html(k.text, {{"V", k.value}}), k.want) << k.text;
  // A dotted path walks into nested objects, and the inserted value is still escaped as element
  // text.
  EXPECT_EQ(Html("{{.A.B}}", {{"A", {{"B", "<b>"}}}}), "&lt;b&gt;");
  // With a null record, "{{.}}" inserts nothing, just as a missing field does.
  EXPECT_EQ(Html("<p>{{.}}</p>", nullptr), "<p></p>");
}

// The rows cover every kind of value JSON has: 0.0 counts as false just as 0 does, and an empty
// array or object counts as false while a one-element array counts as true.
TEST(HtmlTemplate, IfElseChoosesByTruth) {
  const char* text = "{{if .A}}yes{{else}}no{{end}}";
  const struct {
    json a;
    const char* want;
  } cases[] = {{true, "yes"},
               {false, "no"},
               {nullptr, "no"},
               {"", "no"},
               {"x", "yes"},
               {0, "no"},
               {3, "yes"},
               {0.0, "no"},
               {json::array(), "no"},
               {json::array({1}), "yes"},
               {json::object(), "no"}};
  for (const auto& k : cases) EXPECT_EQ(Html(text, {{"A", k.a}}), k.want) << k.a.dump();
  EXPECT_EQ(Html(text, json::object()), "no");
  // Blanks inside the braces are accepted around if and end, and an if with no else prints nothing
  // when false.
  EXPECT_EQ(Html("{{ if .A }}yes{{ end }}", {{"A", false}}), "");

  // Each {{end}} closes the innermost open if, so the inner else belongs to the inner if. The four
  // combinations of A and B check that every branch is reachable.
  const char* nested =
      "{{if .A}}{{if .B}}ab{{else}}a{{end}}{{else}}{{if .B}}b{{else}}-{{end}}{{end}}";
  EXPECT_EQ(Html(nested, {{"A", true}, {"B", true}}), "ab");
  EXPECT_EQ(Html(nested, {{"A", true}, {"B", false}}), "a");
  EXPECT_EQ(Html(nested, {{"A", false}, {"B", true}}), "b");
  EXPECT_EQ(Html(nested, {{"A", false}, {"B", false}}), "-");

  // The first true condition wins, so with A and B both true only "a" prints. The trailing "!"
  // shows that text after {{end}} prints whichever branch ran.
  const char* chain = "{{if .A}}a{{else if .B}}b{{else}}c{{end}}!";
  EXPECT_EQ(Html(chain, {{"A", true}, {"B", true}}), "a!");
  EXPECT_EQ(Html(chain, {{"B", true}}), "b!");
  EXPECT_EQ(Html(chain, json::object()), "c!");

  // Branches inside a tag, and a choice between a link and no link, keep their escaping.
  EXPECT_EQ(Html("<a class=\"{{if .A}}on{{else}}off{{end}}\" title=\"{{.T}}\">",
                 {{"A", true}, {"T", "\""}}),
            "<a class=\"on\" title=\"&#34;\">");
  // Both branches end in element text, after </a> and after </span>, so the {{.X}} that follows is
  // still escaped as element text. The href insertion exists only in the first branch and gets URL
  // handling there.
  const char* login =
      "{{if .OIDCAvailable}}<a href=\"{{.OIDCLoginURL}}\">go</a>{{else}}<span>none</span>{{end}}"
      "<p>{{.X}}</p>";
  EXPECT_EQ(Html(login, {{"OIDCAvailable", true}, {"OIDCLoginURL", "/sso/login"}, {"X", "<"}}),
            "<a href=\"/sso/login\">go</a><p>&lt;</p>");
  // With X absent the paragraph is empty, and the javascript scheme is replaced at the start of
  // the URL.
  EXPECT_EQ(Html(login, {{"OIDCAvailable", true}, {"OIDCLoginURL", "javascript:x"}}),
            "<a href=\"#ZgotmplZ\">go</a><p></p>");
  EXPECT_EQ(Html(login, {{"OIDCAvailable", false}}), "<span>none</span><p></p>");
  // A URL whose branches stop at different parts is encoded as its query would be.
  EXPECT_EQ(Html("<a href=\"{{if .A}}/p?{{end}}{{.V}}\">", {{"V", "javascript:x"}}),
            "<a href=\"javascript%3Ax\">");
}

TEST(Template, ParseErrorsNameTheTemplateAndLine) {
  const struct {
    TemplateMode mode;
    const char* text;
    const char* want;
  } cases[] = {
      {TemplateMode::kText, "a\n{{.Name", "template: t:2: unclosed action"},
      {TemplateMode::kHtml, "a\n{{.Name", "template: t:2: unclosed action"},
      {TemplateMode::kText, "{{/* open", "template: t:1: unclosed action"},
      {TemplateMode::kHtml, "x\n{{if .A}}\ny",
       "template: t:2: unexpected EOF: {{if}} is never closed by {{end}}"},
      {TemplateMode::kHtml, "{{end}}", "template: t:1: unexpected {{end}}"},
      {TemplateMode::kHtml, "x\n\n{{else}}", "template: t:3: unexpected {{else}}"},
      {TemplateMode::kHtml, "{{if .A}}\n{{else}}\n{{else}}{{end}}",
       "template: t:3: expected end; found {{else}}"},
      {TemplateMode::kHtml, "{{.Name | printf}}",
       "template: t:1: unexpected \".Name | printf\" in action"},
      {TemplateMode::kHtml, "{{ }}", "template: t:1: missing value for command"},
      {TemplateMode::kHtml, "{{if}}{{end}}", "template: t:1: missing value for if"},
      {TemplateMode::kHtml, "{{Name}}", "template: t:1: unexpected \"Name\" in action"},
      {TemplateMode::kHtml, "{{.1a}}", "template: t:1: unexpected \".1a\" in action"},
      {TemplateMode::kHtml, "{{range .A}}{{end}}",
       "template: t:1: unexpected \"range .A\" in action"},
      {TemplateMode::kHtml, "{{/* x }}", "template: t:1: unclosed comment"},
      {TemplateMode::kHtml, "<a {{.X}}>", "template: t:1: {{.X}} in a tag or attribute name"},
      {TemplateMode::kHtml, "<{{.X}}>", "template: t:1: {{.X}} in a tag or attribute name"},
      {TemplateMode::kHtml, "</{{.X}}>", "template: t:1: {{.X}} in a tag or attribute name"},
      {TemplateMode::kHtml, "<p{{.X}}>", "template: t:1: {{.X}} in a tag or attribute name"},
      {TemplateMode::kHtml, "<p a{{.X}}>", "template: t:1: {{.X}} in a tag or attribute name"},
      // scripts take no insertions: a quote or comment around one would decide what runs
      {TemplateMode::kHtml, "<script>var s = \"{{.X}}\"</script>",
       "template: t:1: {{.X}} inside a script"},
      {TemplateMode::kHtml, "<script>\nf({{.X}})</script>",
       "template: t:2: {{.X}} inside a script"},
      {TemplateMode::kHtml, "<b onclick='f(\"{{.X}}\")'>",
       "template: t:1: {{.X}} inside an event handler attribute"},
      {TemplateMode::kHtml, "\n<a href=\"{{if .A}}x\">{{end}}",
       "template: t:2: {{if}} branches end in different places of the HTML"},
      {TemplateMode::kHtml, "{{if .A}}<b>{{else}}<i{{end}}>",
       "template: t:1: {{if}} branches end in different places of the HTML"},
  };
  // ASSERT_FALSE stops the test at the first template that parses when it should not, so t.error()
  // is never read from a successful Result.
  for (const auto& k : cases) {
    auto t = Template::Parse("t", k.text, k.mode);
    ASSERT_FALSE(t.ok()) << k.text;
    EXPECT_EQ(t.error().message(), k.want) << k.text;
  }
  // Text mode knows no HTML.
  auto text = Template::Parse("t", "<a {{.X}}>", TemplateMode::kText);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text->Execute({{"X", "<&>"}}), "<a <&>>");
}

// The sink is called once per literal run of text and once per insertion. It records each piece
// and refuses the fourth, so "c" and the last insertion must never reach it.
TEST(Template, ASinkThatRefusesAPieceEndsTheRunThere) {
  // Pieces: "a", <X>, "b", <X> (inside the {{if}} of the page), "c", <X>; the sink refuses the
  // fourth it is given.
  for (const TemplateMode mode : {TemplateMode::kHtml, TemplateMode::kText}) {
    // The HTML template puts the fourth piece inside an {{if}}, so a refusal from within a branch
    // must also end the run. Text mode, which has no if, reaches the same four pieces with plain
    // fields.
    const char* text = mode == TemplateMode::kHtml ? "a{{.X}}b{{if .X}}{{.X}}{{end}}c{{.X}}"
                                                   : "a{{.X}}b{{.X}}c{{.X}}";
    auto t = Template::Parse("t", text, mode);
    ASSERT_TRUE(t.ok()) << t.error().message();
    std::vector<std::string> given;
    const Error err = t->Execute({{"X", "x"}}, [&given](std::string_view piece) {
      given.emplace_back(piece);
      return given.size() == 4 ? Error("refused") : Error();
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "refused");
    EXPECT_EQ(given, (std::vector<std::string>{"a", "x", "b", "x"}));
  }
}

// Every body that is not ".Name" followed by a single name is rejected with one message that
// repeats the body as written. Since each text starts with "ok\n", the reported line is 2. The
// list includes the bare ".", nested paths, trim markers, pipelines and variables.
TEST(TextTemplate, TakesOnlyFieldActions) {
  for (const char* body :
       {"if .A", "else", "end", "/* note */", ".", ".A.B", ".Time.Year", "Name", ".Name | printf",
        "printf \"%s\" .Name", "range .A", "- .Name -", "$x := .Name", ".Name.", "..Name", "\"x\"",
        "len .Name", "template \"x\""}) {
    const std::string text = std::string("ok\n{{") + body + "}} rest";
    auto t = Template::Parse("open", text, TemplateMode::kText);
    ASSERT_FALSE(t.ok()) << body;
    EXPECT_EQ(t.error().message(), std::string("template: open:2: {{") + body +
                                       "}} is not a field action: a text template takes only "
                                       "fields, as in {{.Name}}")
        << body;
  }
  // An action with only blanks in it gets its own message rather than the "not a field action"
  // one.
  EXPECT_EQ(Template::Parse("open", "{{ }}", TemplateMode::kText).error().message(),
            "template: open:1: missing value for command");
  // The first action is valid, so this checks that an unclosed action is reported even after a
  // good one.
  EXPECT_EQ(Template::Parse("open", "{{.Name}} {{ .Time", TemplateMode::kText).error().message(),
            "template: open:1: unclosed action");

  // Blanks of every kind around the field, a lone "}}" or "{" in the text, and a field name with
  // digits and "_" are all fine.
  auto t =
      Template::Parse("open", "a}}b{c {{.Name}}|{{ .Name\t}}|{{\n.A_1 }}", TemplateMode::kText);
  // Outside actions, a lone "}}" or "{" is copied as text. Inside them, a tab or newline counts as
  // a blank, and a name may hold digits and "_".
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t->Execute({{"Name", "n"}, {"A_1", "x"}}), "a}}b{c n|n|x");
}

TEST(TextTemplate, NotificationTexts) {
  // Literal text, including non-ASCII characters, passes through byte for byte.
  auto open = Template::Parse("open", "{{.Name}} 任务执行成功，灯已开启", TemplateMode::kText);
  ASSERT_TRUE(open.ok());
  // Text mode does no escaping, so "<", "&" and quotes come out as they are.
  EXPECT_EQ(*open->Execute({{"Name", "Night <light> & \"co\""}}),
            "Night <light> & \"co\" 任务执行成功，灯已开启");

  auto fields =
      Template::Parse("close", "{{ .Status }}|{{ .Time }}|{{.N}}|{{.Nil}}", TemplateMode::kText);
  ASSERT_TRUE(fields.ok());
  // The values show the printing rules: true prints as "true", the time text prints verbatim, 1.5
  // prints in its shortest form, and null prints as "<no value>".
  EXPECT_EQ(*fields->Execute({{"Status", true},
                              {"Time", "2026-12-16 09:30:00 +0100 CET m=+1.000000000"},
                              {"N", 1.5},
                              {"Nil", nullptr}}),
            "true|2026-12-16 09:30:00 +0100 CET m=+1.000000000|1.5|<no value>");
  // 7 prints without a fraction, and an empty string prints nothing between its separators.
  EXPECT_EQ(*fields->Execute({{"Status", false}, {"Time", ""}, {"N", 7}, {"Nil", nullptr}}),
            "false||7|<no value>");

  // A field the record lacks, in any letter case, fails the run and writes nothing.
  for (const char* text : {"ok {{.Nope}}", "ok {{.name}}", "ok {{ .NAME }}"}) {
    // The record holds only "Name", so ".name" and ".NAME" fail just like ".Nope": field lookup
    // does not fold letter case.
    auto t = Template::Parse("open", text, TemplateMode::kText);
    ASSERT_TRUE(t.ok()) << text;
    // Starting with "kept" shows that the appending Execute adds nothing when the run fails
    // partway.
    std::string out = "kept";
    const Error err = t->Execute({{"Name", "n"}}, out);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(out, "kept") << text;
    // The checks use find because only the fixed head and the "can't evaluate field" phrase are
    // pinned. The rest of the message names the field as written and differs for each template.
    EXPECT_NE(err.message().find("template: open:1:4: executing \"open\" at <"), std::string::npos)
        << err.message();
    EXPECT_NE(err.message().find("can't evaluate field"), std::string::npos) << err.message();
  }

  // A 600-byte value is inserted whole: the output length is 600 plus the UTF-8 byte length of the
  // fixed tail.
  const std::string long_name(600, 'n');
  EXPECT_EQ(open->Execute({{"Name", long_name}})->size(),
            600 + std::string_view(" 任务执行成功，灯已开启").size());
}

}  // namespace
}  // namespace lumora::tmpl
