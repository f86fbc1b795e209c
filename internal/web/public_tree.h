// The service's pages and their files: the internal/web/public tree, built into the program and
// rooted above it ("public/index.html"), and the three page templates parsed from it.
// Thread-safety: immutable; any number of threads may read them.
#pragma once

#include "internal/pkg/error.h"
#include "internal/pkg/http/embedded_fs.h"
#include "internal/pkg/http/template_files.h"

namespace lumora::web {

// Generated from internal/web/public by the build.
const http::EmbeddedFS& EmbeddedTree();

// The page templates "index.html", "config.html" and "login.html", parsed from
// "public/<name>" of root (EmbeddedTree() in the service).
Result<tmpl::TemplateSet> ParsePageTemplates(const http::EmbeddedFS& root);

}  // namespace lumora::web
