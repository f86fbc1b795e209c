#include "internal/pkg/http/recovery.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
// Function names, files and lines from the debug information, through gcc's libbacktrace.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>

#include "internal/pkg/http/throw_site.h"
#include "internal/pkg/log_output.h"

namespace lumora::http {

namespace {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

bool Contains(std::string text, std::string_view what) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find(what) != std::string::npos;
}

bool IsBrokenConnection(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (se->code() == std::errc::broken_pipe || se->code() == std::errc::connection_reset)
      return true;
  }
  return Contains(e.what(), "broken pipe") || Contains(e.what(), "connection reset by peer");
}

void Report(int fd, const std::string& fault, const void* outside) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &local);
  // Where it was thrown; for a fault that was no C++ throw, where it was caught.
  ThrowSite here;
  const ThrowSite* site = &last_throw;
  if (last_throw.count == 0) {
    here.count = boost::stacktrace::safe_dump_to(here.frames, sizeof here.frames);
    site = &here;
  }
  // Up to the recovery layer's frame: the ones below it are the server's own, the same for
  // every request.
  const auto* frames = reinterpret_cast<const void* const*>(site->frames);
  const size_t count =
      static_cast<size_t>(std::find(frames, frames + site->count, outside) - frames);
  const std::string stack = boost::stacktrace::to_string(
      boost::stacktrace::stacktrace::from_dump(site->frames, count * sizeof(void*)));
  (void)Output::For(fd).Write(fmt::format(
      "\n\n\033[31m[Recovery] {} panic recovered:\n{}\n{}\033[0m\n", stamp, fault, stack));
}

// fault names the exception's type before its text; a broken connection records the text only.
void Recover(RequestContext& c, int fd, const std::string& fault, std::string_view text,
             bool broken_connection, const void* outside) {
  if (broken_connection) {
    c.RecordError(Error(std::string(text)));
  } else {
    Report(fd, fault, outside);
    // Replies are buffered, so nothing has reached the client yet; a handler that only set a
    // status gets 500 like one that set nothing, while a reply with a body stands.
    if (c.reply_content().empty()) c.Status(500);
  }
  c.Abort();
}

// The layer itself; never inlined, so that where it returns to marks the end of a report's stack.
[[gnu::noinline]] void Guard(RequestContext& c, int fd) {
  const void* outside = __builtin_return_address(0);
  try {
    c.Next();
  } catch (const std::exception& e) {
    Recover(c, fd, fmt::format("{}: {}", TypeName(typeid(e)), e.what()), e.what(),
            IsBrokenConnection(e), outside);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    Recover(c, fd, type ? TypeName(*type) : "unknown fault", {}, false, outside);
  }
}

}  // namespace

Handler Recovery(int fd) {
  return [fd](RequestContext& c) { Guard(c, fd); };
}

}  // namespace lumora::http
