// The Credential Manager: one generic credential per key, kept for this user on this machine, the
// secret's UTF-8 bytes as its blob. Its calls are local and answer at once, so they need no worker.
#include "shell/os/secret_store.h"

#include <windows.h>
#include <wincred.h>

#include <string_view>
#include <vector>

#include "shell/utf16.h"

namespace vesk::os {

namespace {

// The Credential Manager matches target names whatever their case, and keys are matched byte for
// byte: every byte but lower-case letters, digits and a few marks becomes %XX (upper-case hex),
// so no two keys share a target name under any folding of case.
std::wstring targetName(const std::string& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kPlain = "-._~:/@";
  std::string name = "VESK-Shell:";
  for (const unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c != 0 && kPlain.find(static_cast<char>(c)) != kPlain.npos)) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0xF];
    }
  }
  return toUTF16(name);
}

// The system's text for an error code, with its trailing line break taken off.
std::string systemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  const std::string number = "error " + std::to_string(code);
  return text.empty() ? number : toUTF8(text) + " (" + number + ")";
}

// A label cut to what the Credential Manager takes as a comment, never inside a surrogate pair.
std::wstring commentOf(const std::string& label) {
  std::wstring comment = toUTF16(label);
  constexpr std::size_t kMost = CRED_MAX_STRING_LENGTH - 1;
  if (comment.size() > kMost) {
    std::size_t keep = kMost;
    if (comment[keep - 1] >= 0xD800 && comment[keep - 1] <= 0xDBFF) --keep;
    comment.resize(keep);
  }
  return comment;
}

// The blob's limit since Windows 7 (older headers still say 512).
constexpr std::size_t kMostSecretBytes = 5 * 512;

}  // namespace

Status storeSecret(const std::string& key, const std::string& label, const std::string& secret) {
  if (key.empty()) return failure("the secret's key is empty");
  if (!isStorableSecretText(secret)) return failure("the secret is not UTF-8 text without zero bytes");
  if (!isStorableSecretText(label)) return failure("the secret's label is not UTF-8 text without zero bytes");
  if (secret.size() > kMostSecretBytes)
    return failure("the secret is longer than the Credential Manager holds (" + std::to_string(kMostSecretBytes) +
                   " bytes)");
  std::wstring target = targetName(key);
  std::wstring comment = commentOf(label);
  std::vector<BYTE> blob(secret.begin(), secret.end());

  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.Comment = comment.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  const BOOL written = ::CredWriteW(&credential, 0);
  const DWORD code = written ? 0 : ::GetLastError();
  if (!blob.empty()) ::SecureZeroMemory(blob.data(), blob.size());
  if (!written) return failure("the Credential Manager did not store the secret: " + systemText(code));
  return {};
}

Result<std::optional<std::string>> loadSecret(const std::string& key) {
  if (key.empty()) return failure("the secret's key is empty");
  PCREDENTIALW found = nullptr;
  if (!::CredReadW(targetName(key).c_str(), CRED_TYPE_GENERIC, 0, &found)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
    return failure("the Credential Manager did not read the secret: " + systemText(code));
  }
  std::string secret;
  if (found->CredentialBlob && found->CredentialBlobSize) {
    secret.assign(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
    ::SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
  }
  ::CredFree(found);
  return std::optional<std::string>(std::move(secret));
}

Status removeSecret(const std::string& key) {
  if (key.empty()) return failure("the secret's key is empty");
  if (::CredDeleteW(targetName(key).c_str(), CRED_TYPE_GENERIC, 0)) return {};
  const DWORD code = ::GetLastError();
  if (code == ERROR_NOT_FOUND) return {};
  return failure("the Credential Manager did not remove the secret: " + systemText(code));
}

}  // namespace vesk::os
