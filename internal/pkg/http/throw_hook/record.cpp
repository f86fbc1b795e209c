#include <boost/stacktrace/safe_dump_to.hpp>

#include "internal/pkg/http/throw_site.h"

namespace lumora::http {

[[gnu::noinline]] void RecordThrowSite() noexcept {
  // From the hook's caller on: this frame and the hook's are the same for every throw.
  last_throw.count =
      boost::stacktrace::safe_dump_to(2, last_throw.frames, sizeof last_throw.frames);
}

}  // namespace lumora::http
