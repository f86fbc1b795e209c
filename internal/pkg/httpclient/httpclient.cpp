/*
 * Does one HTTP(S) request per call to Do over the curl functions that Curl() loads, with PostForm
 * and PostJSON as thin wrappers that add a Content-Type and build the body. Do sets up a curl
 * handle and points the body, header and progress callbacks at one Transfer on its stack, which
 * gathers the response, enforces the body cap and lets a cancelled context abort the transfer.
 * After easy_perform, curl's result becomes either the Response or an error that names only the
 * method, the URL and a reason. The optional test route is process-wide state behind a mutex, read
 * once at the start of each request, and it replaces proxying and the trusted roots.
 */
#include "internal/pkg/httpclient/httpclient.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal/pkg/httpclient/curl_library.h"
#include "internal/pkg/mutex.h"
#include "internal/pkg/text.h"

namespace lumora::httpclient {

namespace {

// Loopback never goes through a proxy, as a proxy can neither reach nor be meant for it; the
// environment's own exceptions are kept beside it.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.0/8,::1";
  const char* env = std::getenv("no_proxy");
  // The lower-case variable wins; the upper-case one is read only when the lower-case one is unset
  // or empty.
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  if (env != nullptr && *env != '\0') {
    // A lone "*" exempts every host from proxying, so it is returned by itself rather than
    // appended after the loopback entries.
    if (std::string_view(env) == "*") return "*";
    list += ',';
    list += env;
  }
  return list;
}

Mutex test_route_mutex;
std::optional<TestRoute> test_route LUMORA_GUARDED_BY(test_route_mutex);

// Copied under the lock, so one request keeps a single consistent route even if SetTestRoute runs
// while it is in flight.
std::optional<TestRoute> CurrentTestRoute() {
  MutexLock lock(test_route_mutex);
  return test_route;
}

// State shared between Do and the three callbacks through curl's user pointer; it lives on Do's
// stack for as long as easy_perform runs.
struct Transfer {
  Response response;
  size_t max_body = 0;
  bool too_large = false;
  const Context* context = nullptr;
};

// Called by curl between its steps, also while it waits; non-zero makes it give up.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Returning 1 makes easy_perform end with CURLE_ABORTED_BY_CALLBACK, which Do reports as
  // kCanceled.
  return static_cast<Transfer*>(user)->context->Cancelled() ? 1 : 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The cap is inclusive: with max_body 9, a 10-byte chunk gives 0 + 10 > 9 and stops the
  // transfer, while max_body 10 accepts it.
  if (t->response.body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // A new status line (after a 100 Continue or a proxy's CONNECT reply) starts the headers of
  // the next reply; only the final reply's headers are kept.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Lines without a colon, such as the blank line that ends the headers, are skipped; the name
    // and value are each passed through TrimSpace.
    t->response.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                     std::string(TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

// Both deleters go through the loaded CurlApi table, so each one carries a pointer to it.
struct EasyDeleter {
  const CurlApi* curl;
  void operator()(CURL* h) const { curl->easy_cleanup(h); }
};
struct ListDeleter {
  const CurlApi* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

std::string MethodTitle(std::string_view method) {
  // "Post", "Get"...: how the error names the request, as in `Post "https://...": reason`.
  std::string out;
  // The first letter is upper-cased and the rest lower-cased, so "pOST" becomes "Post".
  for (size_t i = 0; i < method.size(); ++i)
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                    : std::tolower(static_cast<unsigned char>(method[i])));
  return out;
}

}  // namespace

void SetTestRoute(std::optional<TestRoute> route) {
  MutexLock lock(test_route_mutex);
  test_route = std::move(route);
}

std::string_view Response::Header(std::string_view name) const {
  // A linear scan that returns the first match; a missing header and an empty value both come back
  // as an empty view.
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return v;
  return {};
}

Result<Response> Do(const Request& request) {
  // Every error is built here from the method, the URL and a reason only; request headers and the
  // body are never formatted into it.
  const auto fail = [&](std::string_view reason) {
    return Error(fmt::format("{} \"{}\": {}", MethodTitle(request.method), request.url, reason));
  };

  const Result<const CurlApi*> loaded = Curl();
  if (!loaded.ok()) return fail(loaded.error().message());
  const CurlApi& curl = **loaded;

  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  if (!easy) return fail("cannot start a transfer");
  CURL* h = easy.get();

  Transfer transfer;
  transfer.max_body = request.max_body;
  transfer.context = &request.context;
  // Checked before any option is set, so a request whose context is already cancelled sends
  // nothing.
  if (request.context.Cancelled()) return fail(kCanceled);
  const std::optional<TestRoute> route = CurrentTestRoute();
  // With a test route, "*" turns proxying off for every host.
  const std::string no_proxy = route ? "*" : NoProxyList();

  std::unique_ptr<curl_slist, ListDeleter> header_list(nullptr, ListDeleter{&curl});
  const auto add_header = [&](const std::string& line) {
    curl_slist* next = curl.slist_append(header_list.get(), line.c_str());
    if (next != nullptr) {
      // curl_slist_append returns the list's head, so the old pointer is released first; otherwise
      // reset would free the list that next still heads.
      header_list.release();
      header_list.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : request.headers)
    if (!add_header(name + ": " + value)) return fail("out of memory");
  // Bodies go in one piece; waiting for "100 Continue" only costs a round trip.
  if (!add_header("Expect:")) return fail("out of memory");

  curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  // Keeps curl from using signals, which a process with many threads needs.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Redirects are not followed, so a 3xx reply comes back as an ordinary Response.
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl.easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  std::unique_ptr<curl_slist, ListDeleter> connect_to(nullptr, ListDeleter{&curl});
  if (route) {
    // An empty host and port in the entry match every host and port.
    connect_to.reset(
        curl.slist_append(nullptr, fmt::format("::127.0.0.1:{}", route->port).c_str()));
    if (!connect_to) return fail("out of memory");
    curl.easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    // CURL_BLOB_COPY makes curl keep its own copy; the const_cast only fits curl_blob's non-const
    // data field.
    curl_blob ca{const_cast<char*>(route->ca_pem.data()), route->ca_pem.size(), CURL_BLOB_COPY};
    curl.easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Without this, curl never calls the progress callback, and cancellation would have no effect
  // while curl waits.
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (request.method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Any method other than GET and HEAD sends request.body with an explicit size; a method other
    // than POST keeps the body and only renames the request line.
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST")
      curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl.easy_perform(h);
  // Checked before the curl code, because OnBody's refusal shows up as a generic write error, and
  // the cap is the clearer reason.
  if (transfer.too_large)
    return fail(fmt::format("response body exceeds {} bytes", request.max_body));
  if (code == CURLE_OPERATION_TIMEDOUT) return fail("timed out");
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail(kCanceled);
  if (code != CURLE_OK) return fail(curl.easy_strerror(code));
  // The status is read only after a successful transfer; HTTP error statuses still count as
  // success here.
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

Result<Response> PostForm(std::string url, const Fields& form, Fields headers, Context context) {
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return Do(Request{.method = "POST",
                    .url = std::move(url),
                    .headers = std::move(headers),
                    .body = EncodeForm(form),
                    .context = std::move(context)});
}

Result<Response> PostJSON(std::string url, const nlohmann::json& body, Fields headers,
                          std::string content_type, Context context) {
  headers.emplace_back("Content-Type", std::move(content_type));
  return Do(Request{.method = "POST",
                    .url = std::move(url),
                    .headers = std::move(headers),
                    .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    .context = std::move(context)});
}

}  // namespace lumora::httpclient
