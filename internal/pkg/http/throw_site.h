// Where the latest C++ exception of each thread was thrown, for the recovery layer's report. By
// the time a handler's exception is caught the stack it was thrown from has been unwound, so a
// hook on the C++ runtime's __cxa_throw, which every throw of the process passes through, takes
// it when it is thrown.
//
// The hook depends on how the program links the C++ runtime (throw_hook/):
// - shared: throw_hook/interposed.cpp's __cxa_throw, which the dynamic lookup finds before the
//   runtime's, records and hands on to the runtime's;
// - built in (the service's binary): the runtime's __cxa_throw cannot be replaced, so the
//   program is linked with --wrap=__cxa_throw, and throw_hook/wrapped.cpp takes every call.
#pragma once

#include <cstddef>
#include <typeinfo>

namespace lumora::http {

struct ThrowSite {
  alignas(void*) char frames[64 * sizeof(void*)];
  size_t count = 0;
};

// The calling thread's latest throw; defined by the program's hook.
extern thread_local ThrowSite last_throw;

// Takes the calling thread's stack, from its caller up, into last_throw. Neither allocates nor
// throws.
void RecordThrowSite() noexcept;

// The type of __cxa_throw's second parameter as each compiler has it declared: g++ declares the
// function itself, clang takes cxxabi.h's declaration.
#if defined(__clang__)
using ThrownType = std::type_info;
#else
using ThrownType = void;
#endif

}  // namespace lumora::http
