// A route table of the service's shape for the request fuzz targets: the service's layers
// (access log into a pipe the target reads, recovery, session, access rule, cross-site refusal),
// its login, logout and static routes, and protected routes served by a stub handler of the
// target's choosing.
// Thread-safety: made once; then served from any number of threads.
#pragma once

#include <string>

#include "internal/pkg/http/router.h"

namespace lumora::fuzz {

class ServiceTable {
 public:
  explicit ServiceTable(http::Handler protected_handler);

  http::Router& router() { return router_; }
  // The access lines written since the last call, once every queued one is out.
  std::string ReadAccessLines();

 private:
  http::Router router_;
  int access_read_ = -1, access_write_ = -1;
};

// The Cookie header text of a valid session for alice.
const std::string& SessionCookieHeader();

}  // namespace lumora::fuzz
