// What a platform gateway sends on one connection, as bytes on the wire (its SETTINGS, HEADERS
// and trailers in HPACK, DATA with gRPC's framing, RST_STREAM, GOAWAY, PING, anything): read by
// a gateway's Connection over a socket pair, with one QueryInfo call in flight. The first byte
// picks how the gateway behaves around the rest: bit 0, its end stays open after the bytes (else
// it closes it); bit 1, the connection waits for the gateway's SETTINGS before the call, as the
// TLS open does, with only the first frame sent by then and the rest once the wait is over (else
// all is sent at once, and the call waits for the SETTINGS within a bound, as over plaintext).
// Oracles: the call always ends, with a reply or an error, within its deadline and a margin
// (and the wait for the SETTINGS within its own); an error reads as gRPC's client tells a failed
// call, with a code other than OK, or is the open's own failure.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/connection.h"
#include "internal/platform/gateway.h"
#include "tests/fuzz/oracle.h"

namespace {

using lumora::Context;
using lumora::Error;
using lumora::fuzz::Check;
using lumora::platform::Connection;
using lumora::platform::Waiter;
using std::chrono::milliseconds;

constexpr milliseconds kCallTimeout{50};
constexpr milliseconds kSettingsBound{30};
// How late a call may end past its deadline on a busy machine, under the sanitizers.
constexpr milliseconds kMargin{1000};
// The socket pair takes this much at once (its buffers hold some 200 KiB).
constexpr size_t kMaxBytes = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool stays_open = data[0] & 1;
  const bool settings_first = data[0] & 2;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1,
                               std::min(size - 1, kMaxBytes));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  if (fcntl(pair[0], F_SETFL, O_NONBLOCK) != 0) std::abort();
  // What the gateway says, the end of its side included.
  const auto say = [&, gateway = pair[1]](std::string_view part, bool last) {
    while (!part.empty()) {
      const ssize_t n = send(gateway, part.data(), part.size(), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      part.remove_prefix(static_cast<size_t>(n));
    }
    if (last && !stays_open) shutdown(gateway, SHUT_WR);
  };
  // Where the first frame ends, by its head.
  size_t first = bytes.size();
  if (settings_first && bytes.size() >= 3) {
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(bytes[i])); };
    first = std::min(bytes.size(), 9 + ((byte(0) << 16) | (byte(1) << 8) | byte(2)));
  }
  say(bytes.substr(0, first), first == bytes.size());

  const Context background = Context::Background();
  const Error late("no SETTINGS in time");
  {
    Connection connection(pair[0], nullptr, "localhost", kCallTimeout);
    const auto start = Context::Clock::now();
    if (settings_first) {
      Waiter waiter(background, start + kSettingsBound);
      const Error err = connection.AwaitSettings(waiter);
      Check(Context::Clock::now() - start < kSettingsBound + kMargin,
            "the wait for the SETTINGS ends within its bound", bytes);
      if (err) {
        close(pair[1]);
        return 0;
      }
      if (first < bytes.size()) say(bytes.substr(first), true);
    } else {
      connection.ExpectSettingsBy(start + kSettingsBound, late);
    }
    const auto call_start = Context::Clock::now();
    const lumora::platform::Empty request;
    lumora::platform::BoxInfo reply;
    const Error err = connection.Call(background, "/cloud.vesmor.apis.common.BoxService/QueryInfo",
                                      request, reply);
    Check(Context::Clock::now() - call_start < kCallTimeout + kMargin,
          "the call ends within its deadline", bytes);
    if (err) {
      const std::string& message = err.message();
      Check(err == late || (message.starts_with("rpc error: code = ") &&
                            !message.starts_with("rpc error: code = OK ")),
            "a failed call reads as gRPC tells it", message);
    }
  }
  close(pair[1]);
  return 0;
}
