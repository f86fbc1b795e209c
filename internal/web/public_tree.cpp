/*
 * Parses the three service pages from the given tree, looking each one up under its "public/"
 * path.
 */
#include "internal/web/public_tree.h"

#include <string_view>

namespace lumora::web {

Result<tmpl::TemplateSet> ParsePageTemplates(const http::EmbeddedFS& root) {
  static constexpr std::string_view kPages[] = {"public/index.html", "public/config.html",
                                                "public/login.html"};
  return http::ParseTemplateFiles(root, kPages);
}

}  // namespace lumora::web
