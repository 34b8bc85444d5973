// A login carried in a server address (`https://user:password@host`), kept apart from the
// address that may be shown: the shown form has `***` where the password was, so that the status
// answer, event lines, error texts and logs never hold a password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace vesk {

// Sent as HTTP Basic (UTF-8) on every request of a call that carries it.
struct BasicLogin {
  std::string user;
  std::string password;
  friend bool operator==(const BasicLogin&, const BasicLogin&) = default;
};

// "Basic " and the Base64 of "user:password", bytes as they are (UTF-8 stays UTF-8).
std::string basicAuthorization(const BasicLogin& login);

struct AddressLogin {
  std::string shown;  // the address, its password (if any) replaced by "***"
  std::optional<BasicLogin> login;
};

inline constexpr const char* kMaskedPassword = "***";

// Splits the user information off an address with a scheme ("scheme://userinfo@host…"): the part
// of the authority (up to the first '/', '?' or '#') before its last '@'. User and password are
// percent-decoded; a user without ':' has no password, an empty user information carries no
// login. Fails, with a text that repeats nothing of the address, on a broken percent escape, a
// ':' in the decoded user (Basic cannot carry it), or an '@' after the authority (what a
// password with a raw '/', '?' or '#' becomes, and would show). An address without "://" comes
// back unchanged.
Result<AddressLogin> splitLogin(const std::string& address);

}  // namespace vesk
