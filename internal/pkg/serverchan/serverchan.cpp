#include "internal/pkg/serverchan/serverchan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/pkg/mutex.h"

namespace lumora::serverchan {

namespace {

// Keeps renders from overlapping on buf.
Mutex buf_mutex;

nlohmann::json Fields(const LEDContext& data) {
  // A name longer than the bound fails every text that prints it, and so do its first
  // kMaxTextBytes + 1 bytes: the record takes no more, so a long stored name is not copied
  // whole for a render.
  return {{"Time", TimeText(data.Time)},
          {"Status", data.Status},
          {"Name", std::string_view(data.Name).substr(0, kMaxTextBytes + 1)}};
}

}  // namespace

RenderBuffer buf LUMORA_GUARDED_BY(buf_mutex);

bool RenderBuffer::Write(std::string_view text) {
  if (text.size() > kMaxTextBytes - Text().size()) return false;
  if (!spilled_ && used_ + text.size() <= kCapacity) {
    std::memcpy(area_.data() + used_, text.data(), text.size());
    used_ += text.size();
    return true;
  }
  if (!spilled_) {
    large_.reserve(std::max(2 * kCapacity, used_ + text.size()));
    large_.assign(area_.data(), used_);
    used_ = 0;
    spilled_ = true;
  }
  large_ += text;
  return true;
}

std::string_view RenderBuffer::Text() const {
  return spilled_ ? std::string_view(large_) : std::string_view(area_.data(), used_);
}

void RenderBuffer::Reset() {
  used_ = 0;
  spilled_ = false;
  std::string().swap(large_);
}

Result<std::string> executeTpl(const tmpl::Template& tpl, const LEDContext& data) {
  MutexLock lock(buf_mutex);
  struct Emptied {
    ~Emptied() LUMORA_REQUIRES(buf_mutex) { buf.Reset(); }
  } emptied;
  // Called by the template's run, within this scope.
  const auto write = [](std::string_view text) LUMORA_REQUIRES(buf_mutex) {
    if (buf.Write(text)) return Error();
    return Error(fmt::format("notification text is too long: more than {} bytes", kMaxTextBytes));
  };
  if (Error err = tpl.Execute(Fields(data), write)) return err;
  return std::string(buf.Text());
}

Result<Pusher> NewPusher(std::string sendKey, std::string_view onTemplate,
                         std::string_view offTemplate) {
  auto open = tmpl::Template::Parse("open", onTemplate, tmpl::TemplateMode::kText);
  if (!open) return open.error();
  auto close = tmpl::Template::Parse("close", offTemplate, tmpl::TemplateMode::kText);
  if (!close) return close.error();
  return Pusher(std::move(sendKey), std::move(*open), std::move(*close));
}

Error Pusher::PushLedOpenNotify(const LEDContext& data) const {
  return push(tpl_open_, kOpenTitle, data);
}

Error Pusher::PushLedCloseNotify(const LEDContext& data) const {
  return push(tpl_close_, kCloseTitle, data);
}

Error Pusher::push(const tmpl::Template& tpl, std::string_view title,
                   const LEDContext& data) const {
  auto text = executeTpl(tpl, data);
  if (!text) return text.error();
  return sendRequest(send_key_, title, *text);
}

}  // namespace lumora::serverchan
