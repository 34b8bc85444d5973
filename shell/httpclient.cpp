// The entry of the HTTP client: the address taken apart, a login kept off plain http to other
// machines, and each scheme sent its way (http here over Beast, https by the platform's leg).
#include "shell/httpclient.h"

#include <cctype>
#include <exception>

#include "shell/authority.h"
#include "shell/httpclient_exchange.h"
#include "shell/httpclient_https.h"

namespace vesk {

Result<ParsedURL> parseURL(const std::string& url) {
  auto fail = [&](const std::string& why) { return failure("parse \"" + url + "\": " + why); };
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return fail("missing protocol scheme");
  ParsedURL u;
  u.scheme = url.substr(0, sep);
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  const std::string rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  u.target = end == std::string::npos ? "/" : rest.substr(end);
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] == '?') u.target.insert(0, "/");

  const Authority authority = splitAuthority(std::string_view(rest).substr(0, end));
  if (authority.unclosed) return fail("missing ']' in host");
  const std::string host(authority.host);
  std::string port(authority.port().value_or(""));
  if (!authority.afterHost.empty() && (port.empty() || port.find_first_not_of("0123456789") != std::string::npos))
    return fail("invalid port \"" + std::string(authority.afterHost) + "\" after host");
  for (char c : host)
    if (c == ' ' || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return fail("invalid character \"" + std::string(1, c) + "\" in host name");
  if (u.scheme != "http" && u.scheme != "https") return fail("unsupported protocol scheme \"" + u.scheme + "\"");
  if (host.empty()) return fail("no Host in request URL");
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned long>(c - '0');  // digits, checked above
    if (port.size() > 5 || value > 65535) return fail("invalid port \"" + port + "\"");
  } else {
    port = u.scheme == "https" ? "443" : "80";
  }
  u.host = host;
  u.port = port;
  return u;
}

bool sendsLoginInClear(const ParsedURL& url) { return url.scheme == "http" && !isLoopbackHost(url.host); }

namespace {

std::string methodTitle(const std::string& m) {
  if (m.empty()) return m;
  std::string t = m;
  for (size_t i = 1; i < t.size(); ++i) t[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
  return t;
}

Result<HttpReply> send(const HttpCall& call, const ParsedURL& url) {
  if (call.login && sendsLoginInClear(url)) return failure("a password is sent over plain http only to this machine");
  if (url.scheme == "https") return detail::httpsCall(call, url);
  return detail::Exchange<detail::PlainSession>(call, url).run();
}

}  // namespace

Result<HttpReply> httpCall(const HttpCall& call) {
  // Out of descriptors, threads or memory, Asio throws (an I/O context needs an eventfd, a lookup
  // a thread), and so may the WinHTTP leg: a request that cannot be made is a failed request,
  // never the end of its caller.
  std::string prefix;
  try {
    prefix = methodTitle(call.method) + " \"" + call.url + "\": ";
    auto url = parseURL(call.url);
    if (!url) return failure(url.error());
    auto reply = send(call, *url);
    if (!reply) return failure(prefix + reply.error());
    return reply;
  } catch (const std::exception& e) {
    return failure(prefix + e.what());
  } catch (...) {
    return failure(prefix + "request failed");
  }
}

}  // namespace vesk
