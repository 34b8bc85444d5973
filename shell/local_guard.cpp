#include "shell/local_guard.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "shell/authority.h"
#include "shell/text.h"

namespace vesk {

std::vector<std::string> parseAllowedHosts(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '.')) item.remove_suffix(1);
    if (item.size() > 2 && item.front() == '[' && item.back() == ']') item = item.substr(1, item.size() - 2);
    if (!item.empty()) names.push_back(toLower(item));
  }
  return names;
}

std::vector<std::string> allowedHostsFromEnvironment() {
  const char* v = std::getenv("VESK_ALLOWED_HOSTS");
  return parseAllowedHosts(v ? v : "");
}

namespace {

bool isIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    int v = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) && j - i < 4) v = v * 10 + (s[j++] - '0');
    if (j == i || j - i > 3 || v > 255) return false;
    ++parts;
    if (j == s.size()) return parts == 4;
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

bool isIPv6(std::string_view s) {
  if (s.empty()) return false;
  size_t colons = 0;
  for (char c : s) {
    if (c == ':') ++colons;
    else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return colons >= 2;
}

// The host name of a Host value or an origin's authority, without port or brackets, lower case,
// a final dot dropped; "" when it is not of that form.
std::string hostNameOf(std::string_view authority) {
  const Authority a = splitAuthority(authority);
  if (a.userInfo || a.unclosed) return {};
  std::string n = toLower(a.host);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

bool isAllowedName(std::string_view authority, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return false;
  std::string n = hostNameOf(authority);
  return !n.empty() && std::find(allowed.begin(), allowed.end(), n) != allowed.end();
}

// An Origin of a page served under one of the allowed names, over http or https (the proxy's).
bool isAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  std::string o = toLower(origin);
  std::string_view rest = o;
  if (rest.substr(0, 7) == "http://") rest.remove_prefix(7);
  else if (rest.substr(0, 8) == "https://") rest.remove_prefix(8);
  else return false;
  if (rest.find('/') != std::string_view::npos) return false;
  return isAllowedName(rest, allowed);
}

// A Host value naming an IP literal (of any network: only a name can be one that another site
// pointed here) or a localhost name, with an optional numeric port. Not the question
// isLoopbackHost answers.
bool namesLocalHost(std::string_view host) {
  const Authority a = splitAuthority(host);
  if (a.userInfo || a.unclosed) return false;
  if (a.bracketed) {
    if (!isIPv6(a.host)) return false;
  } else {
    if (a.host.find(':') != std::string_view::npos) return false;
    std::string n = toLower(a.host);
    bool ok = isIPv4(n) || n == "localhost" || n == "localhost." ||
              (n.size() > 10 && n.compare(n.size() - 10, 10, ".localhost") == 0) ||
              (n.size() > 11 && n.compare(n.size() - 11, 11, ".localhost.") == 0);
    if (!ok) return false;
  }
  if (a.afterHost.empty()) return true;
  auto port = a.port();
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  return port && std::all_of(port->begin(), port->end(), digit);
}

}  // namespace

bool localRequestAllowed(const Request& req, const std::vector<std::string>& allowed) {
  const std::string* host = nullptr;
  for (const auto& h : req.headers)
    if (equalsIgnoreCase(h.first, "Host")) {
      host = &h.second;
      break;
    }
  if (!host || host->empty()) return false;
  if (!namesLocalHost(*host) && !isAllowedName(*host, allowed)) return false;
  for (const auto& h : req.headers) {
    if (!equalsIgnoreCase(h.first, "Origin")) continue;
    if (toLower(h.second) != "http://" + toLower(*host) && !isAllowedOrigin(h.second, allowed)) return false;
  }
  // Browsers mark what another site asks for. Such a site may open a page in a tab or window of
  // its own (it only shows it, and cannot read it), but never reach the API, whose GETs have
  // effects too, nor load a page into a frame of its own, where it could be dressed up.
  std::string_view site = req.header("Sec-Fetch-Site");
  if (equalsIgnoreCase(site, "cross-site") || equalsIgnoreCase(site, "same-site")) {
    bool navigation = equalsIgnoreCase(req.header("Sec-Fetch-Mode"), "navigate");
    bool topLevel = equalsIgnoreCase(req.header("Sec-Fetch-Dest"), "document");
    if (!navigation || !topLevel || req.path.rfind("/api/", 0) == 0) return false;
  }
  return true;
}

}  // namespace vesk
