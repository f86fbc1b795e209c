// The default request layers' recovery: an exception that escapes the rest of the chain does
// not end the process or the connection. Unless it is a broken connection to the client
// ("broken pipe", "connection reset by peer"), a red block with the date and time, the fault and
// the call stack (from where it was thrown up to this layer) goes to standard error, and the reply
// becomes 500 with an empty body unless a reply was already produced, which then stands. A broken
// connection is only recorded as the request's error. Either way the chain stops.
//
// Thread-safety: the layer may run on many threads at once; each block goes whole through the
// descriptor's Output (log_output.h), so a stalled reader of standard error holds up nothing.
#pragma once

#include <unistd.h>

#include "internal/pkg/http/context.h"

namespace lumora::http {

Handler Recovery(int fd = STDERR_FILENO);

}  // namespace lumora::http
