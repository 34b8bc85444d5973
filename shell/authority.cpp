#include "shell/authority.h"

#include <boost/asio/ip/address.hpp>

#include "shell/text.h"

namespace vesk {

Authority splitAuthority(std::string_view authority) {
  Authority a;
  a.hostPort = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    a.userInfo = authority.substr(0, at);
    a.hostPort = authority.substr(at + 1);
  }
  const std::string_view hp = a.hostPort;
  if (!hp.empty() && hp[0] == '[') {
    a.bracketed = true;
    auto close = hp.find(']');
    if (close == std::string_view::npos) {
      a.unclosed = true;
      return a;
    }
    a.host = hp.substr(1, close - 1);
    a.afterHost = hp.substr(close + 1);
  } else if (auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    a.host = hp.substr(0, colon);
    a.afterHost = hp.substr(colon);
  } else {
    a.host = hp;
  }
  return a;
}

bool isLoopbackHost(const std::string& host) {
  namespace ip = boost::asio::ip;
  if (toLower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto a = ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

}  // namespace vesk
