// Loopback sockets for tests that need a listener of their own (a server that never answers,
// a raw TLS peer), a port on which nothing listens, or a plain client socket.
// Thread-safety: plain functions.
#pragma once

namespace lumora::testsupport {

// A TCP socket bound to 127.0.0.1 on a free port, listening when backlog > 0; sets port.
// Returns the descriptor, or -1 when the socket cannot be made.
int BindLoopback(int& port, int backlog);

// A loopback port on which nothing listens (bound once, then closed).
int ClosedLoopbackPort();

// A blocking TCP socket connected to 127.0.0.1:port. A signal that interrupts the connect does
// not fail it: the connect goes on, and its outcome is waited for. Returns the descriptor, or -1
// with errno set when the socket cannot be made or the connect fails.
int ConnectLoopback(int port);

}  // namespace lumora::testsupport
