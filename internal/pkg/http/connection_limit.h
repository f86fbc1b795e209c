// Connection limits: how many connections the server holds at once, and which one gives way
// when a new client comes at the cap.
//
// Every connection costs a descriptor, and so do the service's own files, its database and its
// outgoing calls. The soft descriptor limit is raised to the hard one at start; connections are
// capped well below it, so that a flood of clients never leaves the service unable to open a
// file or to accept at all. At the cap, the connection that is worth least is closed for the
// new one: first the one idle longest between requests, then the one that has spent longest on
// sending its request. A connection whose request is being served is never closed for another.
//
// A request that waits (on the platform, the database, an outgoing call) holds more than its
// connection: its outgoing socket, its thread's eventfd for cancellations (which stays with the
// thread), and for a moment a file it reads or a name lookup's descriptors. Counted at three
// descriptors beside its connection's, such requests are capped too (wait_slots.h), out of the
// share kept for everything else, so that however many clients wait on a platform that hangs,
// new connections and the service's files still find descriptors.
//
// Thread-safety: RaiseDescriptorLimit changes a process-wide setting (call it at start, before
// serving); the rest are pure functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lumora::http {

// Raises the soft limit on open descriptors to the hard limit; returns the soft limit now in
// force (unchanged when it cannot be raised).
uint64_t RaiseDescriptorLimit();

// The soft limit on open descriptors now in force.
uint64_t DescriptorLimit();

// How many connections a server may hold under a descriptor limit: a quarter of it, at least 64
// descriptors, stays for everything else.
size_t ConnectionCap(uint64_t descriptor_limit);

// How many requests may wait at once under a descriptor limit: three eighths of what
// ConnectionCap leaves, at three descriptors each; at least one.
size_t WaitCap(uint64_t descriptor_limit);

// What a connection is doing, as far as giving way goes.
enum class ConnectionPhase : uint8_t {
  kIdle,     // kept alive, waiting for its next request (or being closed)
  kReading,  // its request is not yet whole
  kServing,  // its request is being served or its reply written: never closed for another
};

struct ConnectionState {
  ConnectionPhase phase = ConnectionPhase::kReading;
  std::chrono::steady_clock::time_point since;  // when it entered the phase
};

// Whether a is closed before b to make room: idle before reading, and within a phase the one
// that has been in it longer. A serving connection never goes before anything.
bool GivesWayBefore(const ConnectionState& a, const ConnectionState& b);

}  // namespace lumora::http
