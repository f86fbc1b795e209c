#include "internal/pkg/serverchan/send.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/urlcode.h"

namespace lumora::serverchan {

namespace {

using nlohmann::json;

bool IsHostLabel(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (const char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

struct ReplyObject {
  long code = 0;
  std::string message;
};

// The first JSON value of body read as the reply object: "code" an integer (required: a reply
// without one reports no success), "message" a string when present, "data" anything.
Result<ReplyObject> ReadReply(const std::string& body) {
  json j;
  std::istringstream in(body);
  try {
    in >> j;  // reads one value and leaves what follows
  } catch (const json::exception& e) {
    return Error(fmt::format("reply is not JSON: {}", e.what()));
  }
  if (!j.is_object()) return Error(fmt::format("reply is not an object but {}", j.type_name()));
  ReplyObject r;
  const auto code = j.find("code");
  if (code == j.end() || code->is_null()) return Error("reply has no \"code\"");
  if (!code->is_number_integer()) return Error("reply \"code\" is not an integer");
  if (code->is_number_unsigned() && code->get<uint64_t>() > uint64_t{INT64_MAX}) {
    r.code = -1;  // too large to hold, and certainly not success
  } else {
    r.code = static_cast<long>(code->get<int64_t>());
  }
  if (const auto m = j.find("message"); m != j.end() && !m->is_null()) {
    if (!m->is_string()) return Error("reply \"message\" is not a string");
    r.message = m->get<std::string>();
  }
  return r;
}

Error CheckReply(const httpclient::Response& reply) {
  auto object = ReadReply(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    std::string what = fmt::format("push service answered with status {}", reply.status);
    if (object.ok() && !object->message.empty()) what += ": " + object->message;
    return Error(std::move(what));
  }
  if (!object.ok()) return object.error();
  if (object->code != kSuccessCode)
    return Error(fmt::format("push service refused the message: code {}: {}", object->code,
                             object->message));
  return {};
}

}  // namespace

Result<std::string> SendURL(std::string_view key) {
  if (key.starts_with(kUserKeyPrefix)) {
    if (!IsHostLabel(key))
      return Error(
          "send key is not a valid host name label (letters, digits and hyphens, at most 63)");
    return fmt::format("https://{}.{}/send", key, kKeySendDomain);
  }
  return fmt::format("https://{}/{}.send", kAPIHost, PathSegmentEscape(key));
}

Error sendRequest(std::string_view key, std::string_view title, std::string_view desp,
                  const SendLimits& limits) {
  auto url = SendURL(key);
  if (!url) return url.error();
  const nlohmann::ordered_json body = {{"title", title}, {"desp", desp}};
  auto reply = httpclient::Do(httpclient::Request{
      .method = "POST",
      .url = *url,
      .headers = {{"Content-Type", "application/json;charset=utf-8"}},
      .body = body.dump(-1, ' ', false, json::error_handler_t::replace),
      .timeout = limits.timeout,
      .max_body = limits.max_reply,
      .https_only = true,
  });
  Error err = reply ? CheckReply(*reply) : reply.error();
  if (!err) return {};
  if (reply) err = Error(fmt::format("Post \"{}\": {}", *url, err.message()));
  // The error is made again from its masked text alone: its causes still hold the key.
  return Error(MaskKeyIn(err.message(), key));
}

std::string MaskSendKey(std::string_view key) {
  size_t chars = 0, prefix_bytes = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    if ((static_cast<unsigned char>(key[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (++chars == 5) prefix_bytes = i;
  }
  if (chars <= 8) return "******";
  return std::string(key.substr(0, prefix_bytes)) + "******";
}

std::string MaskKeyIn(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  const std::string encoded = PathSegmentEscape(key), mask = MaskSendKey(key);
  std::string out;
  out.reserve(text.size());
  // One pass over the text, so that a mask put in is never searched again.
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(encoded)) {  // never shorter than the key, so tried first
      out += mask;
      i += encoded.size();
    } else if (rest.starts_with(key)) {
      out += mask;
      i += key.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace lumora::serverchan
