// The answer of the LED and user-information handlers when the platform fails them: status
// 500 with an empty body, the error kept only for the request's access-log line.
// Thread-safety: touches only the given request.
#pragma once

#include "internal/pkg/error.h"
#include "internal/pkg/http/context.h"

namespace lumora::handlers {

inline void AnswerPlatformFailure(http::RequestContext& c, const Error& err) {
  c.RecordError(err);
  c.AbortWithStatus(500);
}

}  // namespace lumora::handlers
