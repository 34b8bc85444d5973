// https on Linux: Beast over OpenSSL, the server checked against the system's default
// certificate paths and the host name of the address. A kept connection keeps its TLS session.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "shell/httpclient_exchange.h"
#include "shell/httpclient_https.h"

namespace vesk::detail {

namespace {

struct TlsSession {
  // One context for all of a leg's connections: the trusted certificates are loaded once. The
  // leg is made at the first https call, so a plain-http heartbeat never pays for OpenSSL.
  struct Shared {
    net::ssl::context context{net::ssl::context::tls_client};
    Shared() {
      context.set_default_verify_paths();
      context.set_verify_mode(net::ssl::verify_peer);
    }
  };

  beast::ssl_stream<beast::tcp_stream> stream;

  TlsSession(net::io_context& ioc, Shared& shared) : stream(ioc, shared.context) {}
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream); }

  template <class Done>
  void handshake(const std::string& host, Done&& done) {
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(net::ssl::host_name_verification(host));
    stream.async_handshake(net::ssl::stream_base::client, std::forward<Done>(done));
  }
};

}  // namespace

std::unique_ptr<Leg> makeHttpsLeg(Keeping keeping, std::chrono::milliseconds keepIdleFor) {
  return std::make_unique<BeastLeg<TlsSession>>(keeping, keepIdleFor);
}

}  // namespace vesk::detail
