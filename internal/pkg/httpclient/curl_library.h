// libcurl, loaded by the first outgoing request instead of at start. Linked in the usual way,
// the library and the 27 it needs (GnuTLS and p11-kit, Kerberos, LDAP, SSH, HTTP/2, IDN,
// compression) are mapped, relocated and initialised by every start of the service and hold
// 3.7 MB of its memory, while nothing but a login or a push ever makes a request.
//
// Thread-safety: LoadCurl and Curl may be called from any number of threads at once; the
// table they return is never changed and the library is never unloaded.
#pragma once

#include <curl/curl.h>

#include "internal/pkg/error.h"

namespace lumora::httpclient {

// The functions of libcurl that the client calls, with their declared types.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads the shared library `soname` (searched for as the dynamic loader searches) and looks up
// every function of CurlApi in it; the library then stays loaded. The error names the library
// and the loader's reason.
Result<CurlApi> LoadCurl(const char* soname);

// The system's libcurl ("libcurl.so.4"), loaded and globally initialised by the first call that
// succeeds; a failed load is tried again by the next call.
Result<const CurlApi*> Curl();

}  // namespace lumora::httpclient
