#include "internal/web/http/recovery.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>

#include "internal/pkg/text.h"

namespace lumora::web::http {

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

void Report(int fd, const std::string& fault) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &local);
  // The stack is the one that caught the fault: the handler chain that ran it.
  const std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  WriteAll(fd, fmt::format("\n\n\033[31m[Recovery] {} panic recovered:\n{}\n{}\033[0m\n", stamp,
                           fault, stack));
}

// fault names the exception's type before its text; a broken connection records the text only.
void Recover(RequestContext& c, int fd, const std::string& fault, std::string_view text,
             bool broken_connection) {
  if (broken_connection) {
    c.RecordError(Error(std::string(text)));
  } else {
    Report(fd, fault);
    // Replies are buffered, so nothing has reached the client yet; a handler that only set a
    // status gets 500 like one that set nothing, while a reply with a body stands.
    if (c.reply_content().empty()) c.Status(500);
  }
  c.Abort();
}

}  // namespace

Handler Recovery(int fd) {
  return [fd](RequestContext& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      Recover(c, fd, fmt::format("{}: {}", TypeName(typeid(e)), e.what()), e.what(),
              IsBrokenConnection(e));
    } catch (...) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      Recover(c, fd, type ? TypeName(*type) : "unknown fault", {}, false);
    }
  };
}

}  // namespace lumora::web::http
