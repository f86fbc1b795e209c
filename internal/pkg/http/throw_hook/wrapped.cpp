// The throw hook of a program with the C++ runtime built in (throw_site.h). The program is
// linked with --wrap=__cxa_throw: every call of __cxa_throw, the runtime's own calls included,
// comes here, and __real___cxa_throw is the runtime's.
#include "internal/pkg/http/throw_site.h"

namespace lumora::http {

thread_local ThrowSite last_throw;

}  // namespace lumora::http

extern "C" [[gnu::noreturn]] void __real___cxa_throw(void* object, lumora::http::ThrownType* type,
                                                     void (*destroy)(void*));

extern "C" [[gnu::noreturn]] void __wrap___cxa_throw(void* object, lumora::http::ThrownType* type,
                                                     void (*destroy)(void*)) {
  lumora::http::RecordThrowSite();
  __real___cxa_throw(object, type, destroy);
}
