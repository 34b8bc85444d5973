// https on Linux: Beast over OpenSSL, the server checked against the system's default
// certificate paths and the host name of the address.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "shell/httpclient_exchange.h"
#include "shell/httpclient_https.h"

namespace vesk::detail {

namespace {

// OpenSSL is touched only for https: setting it up costs megabytes of memory and time that a
// plain-http heartbeat every 5 s should not pay.
struct TlsSession {
  net::ssl::context context{net::ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> stream;

  explicit TlsSession(net::io_context& ioc) : stream(ioc, prepared(context)) {}
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream); }

  template <class Done>
  void handshake(const std::string& host, Done&& done) {
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    stream.set_verify_callback(net::ssl::host_name_verification(host));
    stream.async_handshake(net::ssl::stream_base::client, std::forward<Done>(done));
  }

 private:
  static net::ssl::context& prepared(net::ssl::context& c) {
    c.set_default_verify_paths();
    c.set_verify_mode(net::ssl::verify_peer);
    return c;
  }
};

}  // namespace

Result<HttpReply> httpsCall(const HttpCall& call, const ParsedURL& url) {
  return Exchange<TlsSession>(call, url).run();
}

}  // namespace vesk::detail
