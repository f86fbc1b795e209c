// The push service's send request: where a send key's messages go, the POST of one message,
// and how its reply is read. Every error that can reach a log has the send key masked.
//
// Thread-safety: pure functions; sendRequest may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"

namespace lumora::serverchan {

// The push service, as it documents itself.
inline constexpr std::string_view kAPIHost = "sctapi.ftqq.com";
// Keys that begin with kUserKeyPrefix have a send host of their own under kKeySendDomain.
inline constexpr std::string_view kKeySendDomain = "push.ft07.com";
inline constexpr std::string_view kUserKeyPrefix = "sctp";
// The "code" of a reply that accepted the message.
inline constexpr long kSuccessCode = 0;

struct SendLimits {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // the whole send
  size_t max_reply = 64 * 1024;                                  // bytes of reply body
};

// The send address for key: "https://<key>.push.ft07.com/send" for a key with the per-user
// prefix (an error when the key is no valid host name label), else
// "https://sctapi.ftqq.com/<key, percent-encoded as one path segment>.send".
Result<std::string> SendURL(std::string_view key);

// POSTs {"title": title, "desp": desp} for key over HTTPS and reads the reply. A failure to
// reach the service, a status outside 200-299, a body whose first JSON value is not the reply
// object, and a "code" other than kSuccessCode are errors; none of them holds the key.
Error sendRequest(std::string_view key, std::string_view title, std::string_view desp,
                  const SendLimits& limits = {});

// How the key is shown: its first four characters and "******" when it is longer than eight
// characters, else "******".
std::string MaskSendKey(std::string_view key);

// text with every occurrence of key, as it is and percent-encoded, replaced by its mask.
std::string MaskKeyIn(std::string_view text, std::string_view key);

}  // namespace lumora::serverchan
