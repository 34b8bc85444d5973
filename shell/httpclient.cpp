// The addresses of the HTTP client: taken apart, and told whether a login would travel in clear.
#include "shell/httpclient.h"

#include <cctype>

#include "shell/authority.h"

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

}  // namespace vesk
