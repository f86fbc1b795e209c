// The push notification after a timed task has run: sendServerChanNotification reads the push
// settings, and when they are enabled with a send key, renders the light-on (status true) or
// light-off template and posts it to the push service (internal/pkg/serverchan).
//
// Settings that cannot be read count as disabled, so nothing is sent and nothing logged; so do
// disabled settings and an empty key. A template that does not parse or fails to render (a
// text past serverchan::kMaxTextBytes is not sent), and a failed send, are logged as the error
// "发送Server酱通知失败" with the cause (the send key masked); a send is logged as the info
// "发送Server酱通知成功" with the task's name and the state.
//
// Thread-safety: one notification at a time (the checker thread): renders share one buffer.
#pragma once

#include <string>

#include "internal/pkg/context.h"
#include "internal/pkg/zlog/zlog.h"

namespace lumora::handlers {

void sendServerChanNotification(const Context& ctx, const zlog::Logger& logger,
                                const std::string& taskName, bool status);

}  // namespace lumora::handlers
