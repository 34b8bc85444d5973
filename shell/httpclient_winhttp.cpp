/*
 * Turns what WinHTTP reports about a request into queued events, failure texts and header values,
 * and opens the session and connection a request needs. Notices come in through the status
 * callback, which only queues them on the request's Channel under its mutex; the calling thread
 * takes them out and acts on them. A TLS failure can come in two parts, flags in one notice and an
 * error code in another, and the failure text is made from both. The header queries need a request
 * whose response headers have arrived.
 */
#include "shell/httpclient_winhttp.h"

#include <algorithm>

#include "shell/utf16.h"

namespace vesk::detail::winhttp {

namespace {

// Several bits may be set at once, so the texts are joined: INVALID_CA with CERT_DATE_INVALID
// gives "signed by an unknown authority, expired or not yet valid". Bits without a text here add
// nothing, and an empty result makes describe fall back to its general handshake text.
std::string certificateFaults(DWORD flags, const std::string& host) {
  std::string out;
  auto add = [&](DWORD bit, const std::string& text) {
    if (!(flags & bit)) return;
    if (!out.empty()) out += ", ";
    out += text;
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "signed by an unknown authority");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "not valid for " + host);
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation status unknown");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "not for server authentication");
  return out;
}

}  // namespace

// `context` is a bare Channel pointer, kept valid by the channel's `self` until the closing
// notice. WinHTTP may call this on its own threads or inside an API call on the calling thread, so
// the channel's mutex must not be held while calling WinHTTP.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* ch = reinterpret_cast<Channel*>(context);
  if (!ch) return;
  // For READ_COMPLETE the length is the count of bytes read, so it stands as the event's value;
  // the kinds below replace it.
  Event e{status, infoLength};
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    // Declared outside the locked block so that the mutex is released before the channel that
    // holds it can be destroyed.
    std::shared_ptr<Channel> last;
    {
      std::lock_guard<std::mutex> lock(ch->mu);
      last = std::move(ch->self);
    }
    return;  // `last` may free the channel: nothing touches it after this
  }
  if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR && info) {
    // `info` is WinHTTP's memory, good only during the callback, so the numbers are copied out.
    const auto* r = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
    e.value = r->dwError;
    e.api = static_cast<DWORD>(r->dwResult);
  } else if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) {
    e.value = info ? *static_cast<const DWORD*>(info) : 0;
  }
  std::lock_guard<std::mutex> lock(ch->mu);
  ch->events.push_back(e);
  ch->cv.notify_all();
}

bool isAddressLiteral(const std::string& host) {
  return host.find(':') != std::string::npos || host.find_first_not_of("0123456789.") == std::string::npos;
}


std::string describe(DWORD error, DWORD api, DWORD secureFlags, const ParsedURL& url) {
  const std::string stage = api == API_SEND_REQUEST ? "write: " : "read: ";
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timeout awaiting response (Client.Timeout exceeded)";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "dial tcp: lookup " + url.host + ": no such host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "dial tcp " + url.host + ":" + url.port + ": connect: no connection could be made";
    // The certificate codes add their own bit to the flags already gathered, so the fault is named
    // even when no notice brought it, and is not named twice when one did.
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      secureFlags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
      break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      secureFlags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
      break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      secureFlags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
      break;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      secureFlags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
      break;
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      secureFlags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED;
      break;
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      secureFlags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
      break;
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      secureFlags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
      break;
    // These codes name no fault themselves; the text depends on the flags gathered earlier.
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      break;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "tls: the server asks for a client certificate";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
    case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW:
      return "read: header limit exceeded";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "read: malformed HTTP response";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return stage + "connection reset or closed by the server";
    default:
      return stage + "winhttp error " + std::to_string(error);
  }
  std::string faults = certificateFaults(secureFlags, url.host);
  if (!faults.empty()) return "tls: certificate verify failed (" + faults + ")";
  return "tls: handshake failed";
}

std::optional<std::uint64_t> contentLength(HINTERNET request) {
  wchar_t text[64];
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  std::uint64_t n = 0;
  bool digits = false;
  for (const wchar_t* p = text; *p; ++p) {
    if (*p == L' ' || *p == L'\t') continue;
    if (*p < L'0' || *p > L'9') return std::nullopt;
    digits = true;
    // Capped at each digit, so a long number cannot wrap round to a small one. With a limit of
    // 100, "2048" goes 2, 20, 101, 101, which still shows as past the limit.
    n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(*p - L'0'), kReplyBodyLimit + 1);
  }
  if (!digits) return std::nullopt;
  return n;
}

std::size_t headerSize(HINTERNET request) {
  DWORD bytes = 0;
  // With no buffer given the call fails but stores the size needed in `bytes`, which is all that
  // is wanted; hence the ignored result.
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &bytes, WINHTTP_NO_HEADER_INDEX);
  return bytes / sizeof(wchar_t);
}

std::string statusText(HINTERNET request) {
  wchar_t text[257];
  DWORD size = sizeof text - sizeof(wchar_t);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  // `size` now holds the bytes written without the terminator: "OK" gives 4, so 2 characters.
  return toUTF8(std::wstring(text, size / sizeof(wchar_t)));
}


// Must directly follow the failed call, since another Win32 call may overwrite the thread's last
// error.
Failure<std::string> apiFailed(const char* what) {
  return failure(std::string(what) + ": error " + std::to_string(GetLastError()));
}

Result<std::shared_ptr<ServerHandles>> openServer(const ParsedURL& url, Keeping keeping, int budgetMs) {
  // Owns the handles from the start, so each early return below closes whatever was opened.
  auto h = std::make_shared<ServerHandles>();
  // Straight to the server, as on Linux: no proxy settings or discovery.
  h->session = WinHttpOpen(toUTF16(kClientUserAgent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!h->session) return apiFailed("WinHttpOpen");
  // TLS 1.2 and newer, as OpenSSL allows on Linux; systems that do not know 1.3 take 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(h->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(h->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  // Each stage within the whole budget, so that cancelled work also ends soon in the background.
  if (keeping == Keeping::kOneOff) WinHttpSetTimeouts(h->session, budgetMs, budgetMs, budgetMs, budgetMs);

  // The port must be numeric text: std::stoi throws on anything else.
  const auto port = static_cast<INTERNET_PORT>(std::stoi(url.port));
  // WinHTTP reads port 0 as "the default one"; a socket cannot connect to it.
  if (port == 0) return failure(describe(ERROR_WINHTTP_CANNOT_CONNECT, API_SEND_REQUEST, 0, url));
  // Makes a handle without any network traffic; an unreachable server shows up only when a request
  // is sent.
  h->connection = WinHttpConnect(h->session, toUTF16(url.host).c_str(), port, 0);
  if (!h->connection) return apiFailed("WinHttpConnect");
  return h;
}


}  // namespace vesk::detail::winhttp
