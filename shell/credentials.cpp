#include "shell/credentials.h"

#include <algorithm>
#include <cstdint>

#include "shell/authority.h"
#include "shell/text.h"

namespace vesk {

namespace {

std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                      static_cast<std::uint8_t>(bytes[i + 2]);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
  if (std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += left == 2 ? kDigits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string basicAuthorization(const BasicLogin& login) {
  return "Basic " + base64(login.user + ":" + login.password);
}

Result<AddressLogin> splitLogin(const std::string& address) {
  const auto sep = address.find("://");
  if (sep == std::string::npos) return AddressLogin{address, std::nullopt};
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const std::string_view authority(address.data() + start, end - start);
  if (address.find('@', end) != std::string::npos)
    return failure("服务器地址无效: 主机名之后不能有 @ (密码中的 / ? # @ 请写成 %2F %3F %23 %40)");
  const Authority parts = splitAuthority(authority);
  if (!parts.userInfo) return AddressLogin{address, std::nullopt};

  const std::string_view userinfo = *parts.userInfo;
  const std::string before = address.substr(0, start);
  const std::string after = std::string(parts.hostPort) + address.substr(end);
  if (userinfo.empty()) return AddressLogin{before + after, std::nullopt};

  const auto colon = userinfo.find(':');
  const std::string_view typedUser = userinfo.substr(0, colon);
  auto user = percentDecoded(typedUser);
  auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                  : percentDecoded(userinfo.substr(colon + 1));
  if (!user || !password) return failure("服务器地址无效: 用户名或密码中的 % 须跟两位十六进制数");
  if (user->find(':') != std::string::npos) return failure("服务器地址无效: 用户名不能含有冒号");

  AddressLogin out;
  out.shown = before + std::string(typedUser) +
              (colon == std::string_view::npos ? "" : std::string(":") + kMaskedPassword) + "@" + after;
  out.login = BasicLogin{std::move(*user), std::move(*password)};
  return out;
}

}  // namespace vesk
