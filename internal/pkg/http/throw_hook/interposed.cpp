// The throw hook of a program linked with the shared C++ runtime (throw_site.h).
#include <dlfcn.h>

#include <cstdlib>

#include "internal/pkg/http/throw_site.h"

namespace lumora::http {

thread_local ThrowSite last_throw;

}  // namespace lumora::http

// Every throw of the process, ours and the runtime's own, passes through here first.
extern "C" [[gnu::noreturn]] void __cxa_throw(void* object, lumora::http::ThrownType* type,
                                              void (*destroy)(void*)) {
  using Throw = void (*)(void*, lumora::http::ThrownType*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next) std::abort();
  lumora::http::RecordThrowSite();
  next(object, type, destroy);
  __builtin_unreachable();
}
