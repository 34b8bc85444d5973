// Transport<beast::test::stream>: a connection over an in-memory stream, for the tests and the
// HTTP fuzz target. It has no timeouts (its watch never fires); its peer is a fixed loopback
// pair; half-close and cancel close it (the other end reads what was written, then the end of
// the stream).
#pragma once

#include <boost/beast/_experimental/test/stream.hpp>

#include "shell/serving/transport.h"

namespace vesk::serving {

// The addresses an in-memory connection reports to the peer check.
inline const PeerAddress kMemoryPeer{"127.0.0.1", 8765, "127.0.0.1", 50000};

template <>
struct Transport<boost::beast::test::stream> {
  using Stream = boost::beast::test::stream;

  static void expiresAfter(Stream&, std::chrono::steady_clock::duration) {}
  static void expiresAt(Stream&, std::chrono::steady_clock::time_point) {}
  static void expiresNever(Stream&) {}
  struct Watch {};
  static Watch watch(Stream&) { return {}; }
  template <class Handler>
  static void watchUntil(Watch&, std::chrono::steady_clock::time_point, Handler&&) {}
  static void unwatch(Watch&) {}
  static Result<PeerAddress> peer(Stream&) { return kMemoryPeer; }
  static bool shutdownSend(Stream& s) {
    s.close();
    return true;
  }
  static void cancel(Stream& s) { s.close(); }
  static void close(Stream& s) { s.close(); }
};

}  // namespace vesk::serving
