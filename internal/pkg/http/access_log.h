// The default request layers' access log: after the rest of the chain has run, one line per
// request on standard output, followed by one "Error #NN: text" line per error the chain
// recorded (its control characters escaped, see AppendControlsEscaped in quote.h), handed whole to
// the descriptor's Output (log_output.h), so that lines of concurrent requests never mix and a
// stalled reader never holds up a request:
//   [ACCESS] 2026/01/02 - 15:04:05 | 200 |     1.234567ms |       127.0.0.1 | GET      "/x?a=1"
// Colours are added only when the output is a terminal and TERM is not "dumb".
//
// Thread-safety: the formatting functions are pure; the layer may run on many threads at once.
#pragma once

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/http/context.h"

namespace lumora::http {

struct AccessEntry {
  std::tm time{};  // local time at the end of the request
  int status = 0;
  std::chrono::nanoseconds latency{};
  std::string client_ip;
  std::string method;
  std::string path;  // with "?" and the raw query when there is one
  std::vector<std::string> errors;
};

// The line and its error lines, each ending in a line feed.
std::string FormatAccessLine(const AccessEntry& entry, bool color);

// A duration as a decimal number with its unit: "0s", "850ns", "1.5µs", "12.3456ms", "2.5s",
// "1m5.25s", "2h0m3s"; trailing zeros of the fraction are dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

// The client's address: the first entry of X-Forwarded-For when every entry is an IP address,
// else X-Real-IP under the same rule, else the connection's peer address.
std::string ClientIP(const RequestContext& c);

// The access log layer writing to fd; colour as the terminal rule above decides for fd.
Handler AccessLog(int fd = STDOUT_FILENO);
Handler AccessLog(int fd, bool color);

}  // namespace lumora::http
