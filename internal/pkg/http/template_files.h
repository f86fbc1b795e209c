// Page templates read from the embedded file tree: each file parsed as an HTML template
// (internal/pkg/tmpl) named by its file's base name.
// Thread-safety: a pure function over an immutable tree.
#pragma once

#include <span>
#include <string_view>

#include "internal/pkg/error.h"
#include "internal/pkg/http/embedded_fs.h"
#include "internal/pkg/tmpl/template.h"

namespace lumora::http {

// Parses the files at paths of tree; a missing file or a parse error is returned.
Result<tmpl::TemplateSet> ParseTemplateFiles(const EmbeddedFS& tree,
                                             std::span<const std::string_view> paths);

}  // namespace lumora::http
