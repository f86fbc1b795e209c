// Loopback sockets for tests that need a listener of their own (a server that never answers,
// a raw TLS peer) or a port on which nothing listens.
// Thread-safety: plain functions.
#pragma once

namespace lumora::testsupport {

// A TCP socket bound to 127.0.0.1 on a free port, listening when backlog > 0; sets port.
// Returns the descriptor, or -1 when the socket cannot be made.
int BindLoopback(int& port, int backlog);

// A loopback port on which nothing listens (bound once, then closed).
int ClosedLoopbackPort();

}  // namespace lumora::testsupport
