// Thread-safety annotations: which mutex guards which state, and which functions need a mutex
// held or must not be called with it held, said in the code so that clang's -Wthread-safety
// checks every access at compile time. Under other compilers the macros expand to nothing.
//
//   LUMORA_GUARDED_BY(mu)        a member or global read and written only with mu held
//   LUMORA_REQUIRES(mu)          the function is called with mu held, and leaves it held
//   LUMORA_EXCLUDES(mu)          the function takes mu itself: not to be called with it held
//   LUMORA_ACQUIRE / _RELEASE    the function takes / lets go of the mutex (Mutex, MutexLock)
//   LUMORA_CAPABILITY, LUMORA_SCOPED_CAPABILITY   the types that are mutexes and scoped locks
//   LUMORA_NO_THREAD_SAFETY_ANALYSIS   one function that the analysis cannot follow (a lock
//                                      taken in one function and let go in another); say why
//
// Thread-safety: macros only.
#pragma once

#if defined(__clang__)
#define LUMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LUMORA_THREAD_ANNOTATION(x)
#endif

#define LUMORA_CAPABILITY(name) LUMORA_THREAD_ANNOTATION(capability(name))
#define LUMORA_SCOPED_CAPABILITY LUMORA_THREAD_ANNOTATION(scoped_lockable)
#define LUMORA_GUARDED_BY(x) LUMORA_THREAD_ANNOTATION(guarded_by(x))
#define LUMORA_REQUIRES(...) LUMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LUMORA_EXCLUDES(...) LUMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LUMORA_ACQUIRE(...) LUMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LUMORA_RELEASE(...) LUMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LUMORA_NO_THREAD_SAFETY_ANALYSIS LUMORA_THREAD_ANNOTATION(no_thread_safety_analysis)
