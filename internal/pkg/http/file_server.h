// FileServer: the handler that serves the files of an embedded tree, as a file server serves a
// file system. The path to serve is the route's "filepath" parameter ("/css/style.css"); it is
// cleaned first, and a ".." that would climb above the tree's root finds nothing. Anything the
// tree does not hold answers 404 with an empty body.
//
// A file is sent with a content type from its extension, an ETag from its content hash, and
// "Accept-Ranges: bytes"; If-Match / If-None-Match (304, 412) and Range / If-Range (206 with
// one range or multipart/byteranges, 416 when no range can be met) are honoured. Overlapping and
// adjacent ranges are sent as one, and a header of more than 32 ranges gets the whole file, so
// that no reply costs more than the file and its part headers. HEAD gets the
// headers, Content-Length included, and no body. A directory is answered with its index.html
// or else with a listing of its entries. As a file server does, a directory asked for without
// its trailing slash, a file asked for with one, and any ".../index.html" are redirected (301)
// to their canonical form, relative to the request, so that relative links in pages resolve.
// Embedded files have no modification time, so no Last-Modified is sent and
// If-Modified-Since has nothing to compare with.
//
// Thread-safety: the handler only reads the tree; it may serve any number of requests at once.
#pragma once

#include <string_view>

#include "internal/pkg/http/context.h"
#include "internal/pkg/http/embedded_fs.h"

namespace lumora::http {

// The handler for a route such as "/static/*filepath" over tree (kept by value: it is a view).
Handler FileServer(EmbeddedFS tree);

// The Content-Type for a file named name holding data: by extension, else sniffed as UTF-8 text
// or as "application/octet-stream".
std::string_view ContentTypeFor(std::string_view name, std::string_view data);

}  // namespace lumora::http
