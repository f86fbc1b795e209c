/*
 * Parses each embedded file at the given paths as an HTML template named by its base name; the
 * first missing file or parse error is returned and the set built so far is dropped.
 */
#include "internal/pkg/http/template_files.h"

#include <fmt/format.h>

#include <string>

namespace lumora::http {

Result<tmpl::TemplateSet> ParseTemplateFiles(const EmbeddedFS& tree,
                                             std::span<const std::string_view> paths) {
  tmpl::TemplateSet set;
  for (const std::string_view path : paths) {
    const EmbeddedFile* file = tree.Find(path);
    if (!file) return Error(fmt::format("open {}: file does not exist", path));
    // With no slash the whole path is the name; "public/ok.html" gives "ok.html".
    const size_t slash = path.rfind('/');
    auto t = tmpl::Template::Parse(
        std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)), file->data,
        tmpl::TemplateMode::kHtml);
    if (!t.ok()) return t.error();
    set.Add(std::move(*t));
  }
  return set;
}

}  // namespace lumora::http
