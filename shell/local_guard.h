// The local-request guard every route sits behind: a Host that is an IP literal or a localhost
// name (or one of the configured public names of a reverse proxy), a matching Origin, and no
// other site's page asking for the API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/request.h"

namespace vesk {

// True when Host is an IP literal or a localhost name (or one of `allowed`), any Origin is the one Host
// names (or is served under one of `allowed`), and no other site's page sent it
// (Sec-Fetch-Site), navigations to the pages aside.
bool localRequestAllowed(const Request& req, const std::vector<std::string>& allowed);
// A comma-separated list of host names (a reverse proxy's public names), lower case.
std::vector<std::string> parseAllowedHosts(std::string_view list);
// The names of VESK_ALLOWED_HOSTS, read when called (a server reads them as it starts).
std::vector<std::string> allowedHostsFromEnvironment();

}  // namespace vesk
