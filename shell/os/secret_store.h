// The user's secret store: the Secret Service over D-Bus on Linux (libsecret, loaded at run time),
// the Credential Manager on Windows (secret_store_linux.cpp, secret_store_windows.cpp). Only this
// program's own secrets, each under a key of the caller's choosing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shell/result.h"
#include "shell/utf8.h"

namespace vesk::os {

// How long one call may wait for the store: a keyring that does not answer (or waits on a prompt
// nobody sees) fails the call instead of holding the caller.
inline constexpr std::chrono::milliseconds kSecretStoreBound{3000};

// What both stores take: a non-empty key, and a secret of well-formed UTF-8 without zero bytes
// (the Secret Service carries passwords as text).
inline bool isStorableSecretText(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUTF8(text, i);
    if (!c.valid || c.codePoint == 0) return false;
    i += c.length;
  }
  return true;
}

// Stores (or replaces) the secret under `key`, matched byte for byte: keys that differ only in
// case are two keys. `label` is what a keyring manager shows the user.
Status storeSecret(const std::string& key, const std::string& label, const std::string& secret);

// The secret, nullopt when the store holds none under that key; a failure when no store answers.
Result<std::optional<std::string>> loadSecret(const std::string& key);

// Removes it; succeeds when there was none.
Status removeSecret(const std::string& key);

}  // namespace vesk::os
