// The push notifier: a light-on and a light-off text template, rendered with a task's name,
// the time and the LED state, and posted with a fixed title to the push service for a send key
// (send.h). A Pusher is made anew for each notification from the settings of that moment.
//
// Thread-safety: a Pusher is immutable. Every render writes into the one process-wide buffer
// buf, under a lock of its own, so renders never overlap; the checker thread is the one
// caller.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"
#include "internal/pkg/serverchan/send.h"
#include "internal/pkg/time_text.h"
#include "internal/pkg/tmpl/template.h"

namespace lumora::serverchan {

inline constexpr std::string_view kOpenTitle = "设备开灯通知";
inline constexpr std::string_view kCloseTitle = "设备关灯通知";

// The most bytes a notification's title or text may have. A template is a user's text and a
// task's name may be long, so a render could otherwise grow without end; a text that would
// pass this is not sent, and its render stops there.
inline constexpr size_t kMaxTextBytes = 64 * 1024;
static_assert(kOpenTitle.size() <= kMaxTextBytes && kCloseTitle.size() <= kMaxTextBytes);

// The data of a template: {{.Time}} (in TimeText's form), {{.Status}} (true only when the
// light went on), {{.Name}} (the task's name, as stored).
struct LEDContext {
  TimeValue Time;
  bool Status = false;
  std::string Name;
};

// The area every render writes into: a fixed kCapacity bytes, empty between renders. A text
// that outgrows it is moved, whole, to a larger area of its own for the rest of that render;
// Reset gives that area back, so the buffer is never more than kCapacity bytes between renders.
// It never holds more than kMaxTextBytes.
class RenderBuffer {
 public:
  static constexpr size_t kCapacity = 512;

  // Appends text; false, with nothing of it written, when the whole would pass kMaxTextBytes.
  bool Write(std::string_view text);
  std::string_view Text() const;
  bool empty() const { return used_ == 0 && large_.empty(); }
  // Whether the text in hand has outgrown the fixed area.
  bool spilled() const { return spilled_; }
  void Reset();

 private:
  std::array<char, kCapacity> area_{};
  size_t used_ = 0;
  bool spilled_ = false;
  std::string large_;
};

// The render buffer of the process.
extern RenderBuffer buf;

// Runs tpl over data through buf; the rendered text, or the template's error (a field that
// LEDContext lacks, in any letter case), or an error saying the text is too long as soon as
// it passes kMaxTextBytes. buf is empty again on every way out.
Result<std::string> executeTpl(const tmpl::Template& tpl, const LEDContext& data);

class Pusher {
 public:
  // Renders the light-on template and sends it with kOpenTitle; a render failure sends
  // nothing. Either failure is returned.
  Error PushLedOpenNotify(const LEDContext& data) const;
  // The same with the light-off template and kCloseTitle.
  Error PushLedCloseNotify(const LEDContext& data) const;

 private:
  friend Result<Pusher> NewPusher(std::string sendKey, std::string_view onTemplate,
                                  std::string_view offTemplate);
  Pusher(std::string sendKey, tmpl::Template tplOpen, tmpl::Template tplClose)
      : send_key_(std::move(sendKey)),
        tpl_open_(std::move(tplOpen)),
        tpl_close_(std::move(tplClose)) {}
  Error push(const tmpl::Template& tpl, std::string_view title, const LEDContext& data) const;

  std::string send_key_;
  tmpl::Template tpl_open_;   // named "open"
  tmpl::Template tpl_close_;  // named "close"
};

// Parses both texts as text templates ("open" and "close"); the first parse error is returned,
// so a broken light-off text stops light-on notifications too.
Result<Pusher> NewPusher(std::string sendKey, std::string_view onTemplate,
                         std::string_view offTemplate);

}  // namespace lumora::serverchan
