/*
 * Checks that ParseTemplateFiles reports a missing file, reports a parse error with the template's
 * base name and line, and renders a good file with its insertion escaped.
 */
#include "internal/pkg/http/template_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumora::http {
namespace {

TEST(TemplateFiles, MissingOrBrokenFileIsAnError) {
  static const EmbeddedFile files[] = {
      {"public/broken.html", "<p>\n{{if .A}}</p>", ""},
      {"public/ok.html", "<p>{{.A}}</p>", ""},
  };
  const EmbeddedFS tree(files);
  constexpr std::string_view missing[] = {"public/ok.html", "public/nope.html"};
  // ok.html parses first, so the error comes from the second path.
  EXPECT_EQ(ParseTemplateFiles(tree, missing).error().message(),
            "open public/nope.html: file does not exist");
  constexpr std::string_view broken[] = {"public/broken.html"};
  EXPECT_EQ(ParseTemplateFiles(tree, broken).error().message(),
            "template: broken.html:2: unexpected EOF: {{if}} is never closed by {{end}}");
  constexpr std::string_view ok[] = {"public/ok.html"};
  auto set = ParseTemplateFiles(tree, ok);
  ASSERT_TRUE(set.ok());
  // In element text the "&" of A comes out as "&amp;".
  EXPECT_EQ(*set->Render("ok.html", {{"A", "&"}}), "<p>&amp;</p>");
}

}  // namespace
}  // namespace lumora::http
