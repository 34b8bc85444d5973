// The seam between a connection and its stream: what only a socket has (its two addresses for
// the peer check, half-close for the linger, cancel for eviction, timeouts and the timer that
// watches idle waits). Transport<Stream> is given for beast::tcp_stream here and for the
// in-memory test stream in memory_stream.h.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>

#include "shell/result.h"
#include "shell/serving.h"

namespace vesk::serving {

template <class Stream>
struct Transport;

template <>
struct Transport<boost::beast::tcp_stream> {
  using Stream = boost::beast::tcp_stream;
  using tcp = boost::asio::ip::tcp;

  static void expiresAfter(Stream& s, std::chrono::steady_clock::duration d) { s.expires_after(d); }
  static void expiresAt(Stream& s, std::chrono::steady_clock::time_point t) { s.expires_at(t); }
  static void expiresNever(Stream& s) { s.expires_never(); }

  // A timer on the connection's executor, so that its handler runs in turn with the stream's.
  using Watch = boost::asio::steady_timer;
  static Watch watch(Stream& s) { return Watch(s.get_executor()); }
  // Arming it again cancels the wait under way (its handler sees operation_aborted).
  template <class Handler>
  static void watchUntil(Watch& w, std::chrono::steady_clock::time_point t, Handler&& handler) {
    w.expires_at(t);
    w.async_wait(std::forward<Handler>(handler));
  }
  static void unwatch(Watch& w) { w.cancel(); }

  static Result<PeerAddress> peer(Stream& s) {
    boost::system::error_code ec1, ec2;
    auto local = s.socket().local_endpoint(ec1);
    auto remote = s.socket().remote_endpoint(ec2);
    if (ec1 || ec2) return failure("the connection's addresses cannot be read");
    return PeerAddress{local.address().to_string(), local.port(), remote.address().to_string(), remote.port()};
  }
  // Sends FIN; false when the socket is already unusable.
  static bool shutdownSend(Stream& s) {
    boost::system::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
    return !ec;
  }
  // Ends the read under way (it completes with operation_aborted); what has arrived stays.
  static void cancel(Stream& s) {
    boost::system::error_code ec;
    s.socket().cancel(ec);
  }
  static void close(Stream& s) {
    boost::system::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.close();  // the socket, and the timer of an operation under way
  }
};

}  // namespace vesk::serving
