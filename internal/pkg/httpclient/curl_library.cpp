/*
 * Loads libcurl with dlopen and fills a table of its function pointers; Curl keeps one such table
 * per process behind a static mutex and runs curl_global_init once after the first successful
 * load. A failed load stores nothing, so the next call tries again; a failed init keeps the table
 * and only the init is tried again.
 */
#include "internal/pkg/httpclient/curl_library.h"

#include <dlfcn.h>

#include <optional>
#include <string>

#include "internal/pkg/mutex.h"

namespace lumora::httpclient {

namespace {

// dlerror's text of the last failure, or a fallback when it has none.
std::string LoaderReason() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

// F is a function pointer type; dlsym's void* is cast to it, and a symbol the library lacks gives
// nullptr.
template <class F>
bool Resolve(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

}  // namespace

Result<CurlApi> LoadCurl(const char* soname) {
  const std::string what = std::string("cannot load ") + soname + ": ";
  // Every symbol now: a library that lacks one fails here, not in the middle of a request.
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Error(what + LoaderReason());
  CurlApi api;
  const bool complete = Resolve(library, "curl_global_init", api.global_init) &&
                        Resolve(library, "curl_easy_init", api.easy_init) &&
                        Resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
                        Resolve(library, "curl_easy_setopt", api.easy_setopt) &&
                        Resolve(library, "curl_easy_perform", api.easy_perform) &&
                        Resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
                        Resolve(library, "curl_easy_strerror", api.easy_strerror) &&
                        Resolve(library, "curl_slist_append", api.slist_append) &&
                        Resolve(library, "curl_slist_free_all", api.slist_free_all);
  if (!complete) {
    // The reason is read before dlclose, which could replace dlerror's text.
    Error err(what + LoaderReason());
    dlclose(library);
    return err;
  }
  return api;
}

Result<const CurlApi*> Curl() {
  static Mutex mutex;
  static std::optional<CurlApi> api LUMORA_GUARDED_BY(mutex);
  static bool initialised LUMORA_GUARDED_BY(mutex) = false;
  // The lock covers both the load and the init, so threads making the first call at once load and
  // initialise only once.
  MutexLock lock(mutex);
  if (!api) {
    auto loaded = LoadCurl("libcurl.so.4");
    if (!loaded.ok()) return loaded.error();
    api = *loaded;
  }
  if (!initialised) {
    if (const CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
      return Error(std::string("cannot initialise libcurl: ") + api->easy_strerror(code));
    initialised = true;
  }
  // The pointer is to the static table, so it stays valid for the life of the process.
  return &*api;
}

}  // namespace lumora::httpclient
