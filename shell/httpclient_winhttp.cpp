// https on Windows through WinHTTP: the system checks the certificate chain against its own
// store and the certificate against the host name, as for any other Windows program.
//
// WinHTTP runs in its asynchronous mode. Its callbacks only queue what happened; the calling
// thread alone acts on the handles and waits for the queue with the call's deadline, so the
// whole exchange is bounded however WinHTTP's own time-outs behave. At the deadline (or on any
// failure) the calling thread closes the request handle, which cancels what is under way; the
// queue lives on until WinHTTP reports that handle closed.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/httpclient_winhttp.h"
#include "shell/utf16.h"

namespace vesk::detail {

namespace {

struct Event {
  DWORD status;
  DWORD value;  // bytes available or read, an error code, or the secure-failure flags
  DWORD api = 0;  // for an error: the call it ended
};

struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  // Held from the moment WinHTTP may call back until its last notice for the request handle.
  std::shared_ptr<Channel> self;
  // WinHTTP writes into and reads from these after the calls that name them have returned.
  char buffer[16384];
  std::string body;
  std::wstring headers;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* ch = reinterpret_cast<Channel*>(context);
  if (!ch) return;
  Event e{status, infoLength};
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    std::shared_ptr<Channel> last;
    {
      std::lock_guard<std::mutex> lock(ch->mu);
      last = std::move(ch->self);
    }
    return;  // `last` may free the channel: nothing touches it after this
  }
  if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR && info) {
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

constexpr DWORD kNotices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                           WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING | WINHTTP_CALLBACK_STATUS_NAME_RESOLVED;

// Closes in reverse order of opening; closing the request first cancels its pending work.
struct Handles {
  HINTERNET session = nullptr, connection = nullptr, request = nullptr;
  ~Handles() {
    for (HINTERNET h : {request, connection, session})
      if (h) WinHttpCloseHandle(h);
  }
};

bool isAddressLiteral(const std::string& host) {
  return host.find(':') != std::string::npos || host.find_first_not_of("0123456789.") == std::string::npos;
}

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

// The words the Beast path uses where there is a counterpart; WinHTTP's own cause otherwise.
std::string describe(DWORD error, DWORD api, DWORD secureFlags, const ParsedURL& url) {
  const std::string stage = api == API_SEND_REQUEST ? "write: " : "read: ";
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
      return "timeout awaiting response (Client.Timeout exceeded)";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "dial tcp: lookup " + url.host + ": no such host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "dial tcp " + url.host + ":" + url.port + ": connect: no connection could be made";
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

// The declared body length, capped just past the limit; nullopt when absent or not a number.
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
    n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(*p - L'0'), kReplyBodyLimit + 1);
  }
  if (!digits) return std::nullopt;
  return n;
}

// The header block as WinHTTP keeps it, in characters.
std::size_t headerSize(HINTERNET request) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &bytes, WINHTTP_NO_HEADER_INDEX);
  return bytes / sizeof(wchar_t);
}

// The status line's reason phrase, at most 256 characters of it.
std::string statusText(HINTERNET request) {
  wchar_t text[257];
  DWORD size = sizeof text - sizeof(wchar_t);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  return toUTF8(std::wstring(text, size / sizeof(wchar_t)));
}

}  // namespace

Result<HttpReply> winHttpsCall(const HttpCall& call, const ParsedURL& url, const std::string& prefix) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + call.timeout;
  HttpReply out;
  auto failed = [&](const std::string& text) -> Result<HttpReply> { return failure(prefix + text); };
  auto apiFailed = [&](const char* what) {
    return failed(std::string(what) + ": error " + std::to_string(GetLastError()));
  };
  const int budgetMs = static_cast<int>(std::max<long long>(1, call.timeout.count()));

  Handles h;
  // Straight to the server, as on Linux: no proxy settings or discovery.
  h.session = WinHttpOpen(toUTF16(kClientUserAgent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!h.session) return apiFailed("WinHttpOpen");
  // TLS 1.2 and newer, as OpenSSL allows on Linux; systems that do not know 1.3 take 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(h.session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(h.session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  // Each stage within the whole budget, so that cancelled work also ends soon in the background.
  WinHttpSetTimeouts(h.session, budgetMs, budgetMs, budgetMs, budgetMs);

  const auto port = static_cast<INTERNET_PORT>(std::stoi(url.port));
  // WinHTTP reads port 0 as "the default one"; a socket cannot connect to it.
  if (port == 0) return failed(describe(ERROR_WINHTTP_CANNOT_CONNECT, API_SEND_REQUEST, 0, url));
  h.connection = WinHttpConnect(h.session, toUTF16(url.host).c_str(), port, 0);
  if (!h.connection) return apiFailed("WinHttpConnect");
  // The target goes out as written, as the Beast path sends it.
  h.request = WinHttpOpenRequest(h.connection, toUTF16(call.method).c_str(), toUTF16(url.target).c_str(), nullptr,
                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (!h.request) return apiFailed("WinHttpOpenRequest");

  // A redirect is an answer like any other, as on Linux; nothing stored or offered between calls.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(h.request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
    return apiFailed("WinHttpSetOption(redirect policy)");
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION |
              WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(h.request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  DWORD headerCap = static_cast<DWORD>(kReplyFramingLimit);
  WinHttpSetOption(h.request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerCap, sizeof headerCap);

  auto ch = std::make_shared<Channel>();
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ch.get());
  if (!WinHttpSetOption(h.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
    return apiFailed("WinHttpSetOption(context)");
  ch->self = ch;
  if (WinHttpSetStatusCallback(h.request, onStatus, kNotices, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    ch->self.reset();
    return apiFailed("WinHttpSetStatusCallback");
  }

  ch->headers = L"Accept-Encoding: identity\r\n";
  // Set here rather than through WinHttpSetCredentials, which waits for a challenge and encodes
  // the login in the system's code page instead of UTF-8.
  if (call.login) ch->headers += L"Authorization: " + toUTF16(basicAuthorization(*call.login)) + L"\r\n";
  if (call.body) {
    ch->headers += L"Content-Type: application/json\r\n";
    ch->body = *call.body;
  }
  const auto bodyLength = static_cast<DWORD>(ch->body.size());
  if (!WinHttpSendRequest(h.request, ch->headers.c_str(), static_cast<DWORD>(-1L),
                          call.body ? ch->body.data() : WINHTTP_NO_REQUEST_DATA, bodyLength, bodyLength, context))
    return failed(describe(GetLastError(), API_SEND_REQUEST, 0, url));

  const bool bodiless = call.method == "HEAD";
  bool nameResolved = false;
  DWORD secureFlags = 0;
  while (true) {
    Event e;
    {
      std::unique_lock<std::mutex> lock(ch->mu);
      if (!ch->cv.wait_until(lock, deadline, [&] { return !ch->events.empty(); })) {
        if (!nameResolved && !isAddressLiteral(url.host))
          return failed("dial tcp: lookup " + url.host + ": timeout awaiting response (Client.Timeout exceeded)");
        return failed("timeout awaiting response (Client.Timeout exceeded)");
      }
      e = ch->events.front();
      ch->events.pop_front();
    }
    switch (e.status) {
      case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED:
        nameResolved = true;
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        secureFlags |= e.value;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        return failed(describe(e.value, e.api, secureFlags, url));
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        nameResolved = true;
        if (!WinHttpReceiveResponse(h.request, nullptr))
          return failed(describe(GetLastError(), API_RECEIVE_RESPONSE, secureFlags, url));
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
        DWORD status = 0, size = sizeof status;
        if (!WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
          return failed("read: malformed HTTP response");
        if (headerSize(h.request) > kReplyFramingLimit) return failed("read: header limit exceeded");
        const bool hasBody = !bodiless && status >= 200 && status != 204 && status != 304;
        // A declared length past the limit fails at once, as the Beast parser does.
        if (auto length = contentLength(h.request); hasBody && length && *length > kReplyBodyLimit)
          return failed("read: body limit exceeded");
        out.status = static_cast<int>(status);
        out.reason = statusText(h.request);
        if (!hasBody || !call.readBody || (call.bodyOnlyOn2xx && status / 100 != 2)) return out;
        if (!WinHttpQueryDataAvailable(h.request, nullptr))
          return failed(describe(GetLastError(), API_QUERY_DATA_AVAILABLE, secureFlags, url));
        break;
      }
      // Only what has arrived is read: a read for more can wait for it on this thread (Wine).
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        if (e.value == 0) return out;
        if (out.body.size() + e.value > kReplyBodyLimit) return failed("read: body limit exceeded");
        if (!WinHttpReadData(h.request, ch->buffer, std::min<DWORD>(e.value, sizeof ch->buffer), nullptr))
          return failed(describe(GetLastError(), API_READ_DATA, secureFlags, url));
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (out.body.size() + e.value > kReplyBodyLimit) return failed("read: body limit exceeded");
        out.body.append(ch->buffer, e.value);
        if (!WinHttpQueryDataAvailable(h.request, nullptr))
          return failed(describe(GetLastError(), API_QUERY_DATA_AVAILABLE, secureFlags, url));
        break;
      default:
        break;
    }
  }
}

}  // namespace vesk::detail
