// https on Windows through WinHTTP: the system checks the certificate chain against its own
// store and the certificate against the host name, as for any other Windows program.
//
// WinHTTP runs in its asynchronous mode. Its callbacks only queue what happened; the calling
// thread alone acts on the handles: it waits for the queue with the call's deadline and hands each
// event to the handler of its kind, so the whole exchange is bounded however WinHTTP's own
// time-outs behave. At the deadline (or on any failure) the calling thread closes the request
// handle, which cancels what is under way; the queue lives on until WinHTTP reports that handle
// closed.
//
// An agent keeps its session and connection handles (one server at a time) for later calls, and
// WinHTTP keeps the socket under them open in its pool: the next request to that server goes over
// it without a new TCP and TLS handshake. A one-off call opens its own handles and asks WinHTTP
// to close the socket after it.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/httpclient_https.h"
#include "shell/httpclient_winhttp.h"
#include "shell/utf16.h"

namespace vesk::detail {

using namespace winhttp;

namespace {

// How one request ended, for the leg to decide on sending it again.
struct Attempt {
  Result<HttpReply> reply = failure("request failed");
  bool connected = false;  // WinHTTP opened a socket for it
  bool pooledSocketClosed = false;  // it went over a pooled socket that was closed before any answer
  bool readToTheEnd = false;  // the answer came whole, so its socket may carry the next request
};

// One request over the server's handles: the request opened and sent, then a handler per callback
// status until one of them ends the call. A handler gives back nothing to go on waiting, or the
// outcome.
class WinHttpsCall {
 public:
  using Outcome = std::optional<Result<HttpReply>>;

  WinHttpsCall(const HttpCall& call, const ParsedURL& url, Deadline deadline, std::shared_ptr<ServerHandles> server,
               Keeping keeping)
      : call_(call), url_(url), deadline_(deadline), keeping_(keeping), server_(std::move(server)) {}

  Attempt run() {
    attempt_.reply = exchange();
    return std::move(attempt_);
  }

 private:
  Result<HttpReply> exchange() {
    if (auto opened = open(); !opened) return failure(opened.error());
    if (auto sent = send(); !sent) return failure(sent.error());
    while (true) {
      auto e = ch_->next(deadline_);
      if (!e) return timedOut();
      if (Outcome outcome = handle(*e)) return std::move(*outcome);
    }
  }

  Failure<std::string> failed(DWORD error, DWORD api) { return failure(describe(error, api, secureFlags_, url_)); }

  // The request, set up for one exchange and no more.
  Status open() {
    // The target goes out as written, as the Beast path sends it.
    h_.request = WinHttpOpenRequest(server_->connection, toUTF16(call_.method).c_str(), toUTF16(url_.target).c_str(),
                                    nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE |
                                        WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
    if (!h_.request) return apiFailed("WinHttpOpenRequest");
    // What is left of the budget bounds each stage, so that cancelled work also ends soon.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    const int budgetMs = static_cast<int>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
    WinHttpSetTimeouts(h_.request, budgetMs, budgetMs, budgetMs, budgetMs);

    // A redirect is an answer like any other, as on Linux; nothing stored or offered between calls.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(h_.request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
      return apiFailed("WinHttpSetOption(redirect policy)");
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    // A socket whose answer is left unread cannot carry another request.
    if (keeping_ == Keeping::kOneOff || !call_.readBody) off |= WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(h_.request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    DWORD headerCap = static_cast<DWORD>(kReplyFramingLimit);
    WinHttpSetOption(h_.request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerCap, sizeof headerCap);

    context_ = reinterpret_cast<DWORD_PTR>(ch_.get());
    if (!WinHttpSetOption(h_.request, WINHTTP_OPTION_CONTEXT_VALUE, &context_, sizeof context_))
      return apiFailed("WinHttpSetOption(context)");
    ch_->self = ch_;
    if (WinHttpSetStatusCallback(h_.request, onStatus, kNotices, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      ch_->self.reset();
      return apiFailed("WinHttpSetStatusCallback");
    }
    return {};
  }

  Status send() {
    ch_->headers = L"Accept-Encoding: identity\r\n";
    // Set here rather than through WinHttpSetCredentials, which waits for a challenge and encodes
    // the login in the system's code page instead of UTF-8.
    if (call_.login) ch_->headers += L"Authorization: " + toUTF16(basicAuthorization(*call_.login)) + L"\r\n";
    if (call_.body) {
      ch_->headers += L"Content-Type: application/json\r\n";
      ch_->body = *call_.body;
    }
    const auto bodyLength = static_cast<DWORD>(ch_->body.size());
    if (!WinHttpSendRequest(h_.request, ch_->headers.c_str(), static_cast<DWORD>(-1L),
                            call_.body ? ch_->body.data() : WINHTTP_NO_REQUEST_DATA, bodyLength, bodyLength, context_))
      return failed(GetLastError(), API_SEND_REQUEST);
    return {};
  }

  Outcome handle(const Event& e) {
    switch (e.status) {
      case WINHTTP_CALLBACK_STATUS_NAME_RESOLVED: return onNameResolved();
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: return onConnected();
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: return onSecureFailure(e);
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: return onRequestError(e);
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: return onRequestSent();
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: return onHeadersAvailable();
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: return onDataAvailable(e);
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: return onReadComplete(e);
      default: return std::nullopt;
    }
  }

  Outcome onNameResolved() {
    nameResolved_ = true;
    return std::nullopt;
  }

  Outcome onConnected() {
    nameResolved_ = true;
    attempt_.connected = true;
    return std::nullopt;
  }

  Outcome onSecureFailure(const Event& e) {
    secureFlags_ |= e.value;
    return std::nullopt;
  }

  Outcome onRequestError(const Event& e) {
    // A socket from the pool that the server closed while it waited: the request went nowhere.
    if (keeping_ == Keeping::kKeepAlive && !attempt_.connected && !headersArrived_ &&
        e.value == ERROR_WINHTTP_CONNECTION_ERROR)
      attempt_.pooledSocketClosed = true;
    return failed(e.value, e.api);
  }

  Outcome onRequestSent() {
    nameResolved_ = true;
    if (!WinHttpReceiveResponse(h_.request, nullptr)) return failed(GetLastError(), API_RECEIVE_RESPONSE);
    return std::nullopt;
  }

  Outcome onHeadersAvailable() {
    headersArrived_ = true;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(h_.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failure("read: malformed HTTP response");
    if (headerSize(h_.request) > kReplyFramingLimit) return failure("read: header limit exceeded");
    const bool hasBody = call_.method != "HEAD" && status >= 200 && status != 204 && status != 304;
    // A declared length past the limit fails at once, as the Beast parser does.
    if (auto length = contentLength(h_.request); hasBody && length && *length > kReplyBodyLimit)
      return failure("read: body limit exceeded");
    reply_.status = static_cast<int>(status);
    reply_.reason = statusText(h_.request);
    if (!hasBody) return answered();
    if (!call_.readBody || (call_.bodyOnlyOn2xx && status / 100 != 2)) return reply_;
    return askForData();
  }

  // Only what has arrived is read: a read for more can wait for it on this thread (Wine).
  Outcome onDataAvailable(const Event& e) {
    if (e.value == 0) return answered();
    if (reply_.body.size() + e.value > kReplyBodyLimit) return failure("read: body limit exceeded");
    if (!WinHttpReadData(h_.request, ch_->buffer, std::min<DWORD>(e.value, sizeof ch_->buffer), nullptr))
      return failed(GetLastError(), API_READ_DATA);
    return std::nullopt;
  }

  Outcome onReadComplete(const Event& e) {
    if (reply_.body.size() + e.value > kReplyBodyLimit) return failure("read: body limit exceeded");
    reply_.body.append(ch_->buffer, e.value);
    return askForData();
  }

  Outcome answered() {
    attempt_.readToTheEnd = true;
    return reply_;
  }

  Outcome askForData() {
    if (!WinHttpQueryDataAvailable(h_.request, nullptr)) return failed(GetLastError(), API_QUERY_DATA_AVAILABLE);
    return std::nullopt;
  }

  Failure<std::string> timedOut() const {
    if (!nameResolved_ && !isAddressLiteral(url_.host))
      return failure("dial tcp: lookup " + url_.host + ": timeout awaiting response (Client.Timeout exceeded)");
    return failure("timeout awaiting response (Client.Timeout exceeded)");
  }

  const HttpCall& call_;
  const ParsedURL& url_;
  const Deadline deadline_;
  const Keeping keeping_;
  const std::shared_ptr<ServerHandles> server_;
  RequestHandle h_;  // closed before the server's handles are let go
  std::shared_ptr<Channel> ch_ = std::make_shared<Channel>();
  DWORD_PTR context_ = 0;
  bool nameResolved_ = false;
  bool headersArrived_ = false;
  DWORD secureFlags_ = 0;
  HttpReply reply_;
  Attempt attempt_;
};

// https calls through WinHTTP. An agent's leg keeps the handles of the server it last called, and
// lets them go when the server (or login) changes, when they were idle past the bound, or when
// told to forget.
class WinHttpLeg final : public Leg {
 public:
  WinHttpLeg(Keeping keeping, std::chrono::milliseconds keepIdleFor) : keeping_(keeping), keepIdleFor_(keepIdleFor) {}

  Result<HttpReply> call(const HttpCall& call, const ParsedURL& url, Deadline deadline) override {
    auto server = serverFor(call, url);
    if (!server) return failure(server.error());
    Attempt attempt = WinHttpsCall(call, url, deadline, *server, keeping_).run();
    if (attempt.connected) ++opened_;
    // Sent once more, on a socket of its own: WinHTTP drops the closed one from its pool.
    if (attempt.pooledSocketClosed) {
      attempt = WinHttpsCall(call, url, deadline, *server, keeping_).run();
      if (attempt.connected) ++opened_;
    }
    if (keeping_ == Keeping::kKeepAlive) {
      std::shared_ptr<ServerHandles> dropped;  // let go after the lock
      std::lock_guard<std::mutex> lock(mu_);
      (*server)->lastUsed = std::chrono::steady_clock::now();
      // Whatever WinHTTP would make of a socket left mid-answer or after a failure, closing the
      // session (once its last call ends) takes that socket out of the pool for certain.
      if (!attempt.readToTheEnd && kept_ == *server) dropped = std::move(kept_);
    }
    return std::move(attempt.reply);
  }

  void forget() override {
    std::shared_ptr<ServerHandles> dropped;
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    dropped = std::move(kept_);
  }

  std::uint64_t connectionsOpened() const override { return opened_.load(); }

 private:
  Result<std::shared_ptr<ServerHandles>> serverFor(const HttpCall& call, const ParsedURL& url) {
    const int budgetMs = static_cast<int>(std::max<long long>(1, call.timeout.count()));
    if (keeping_ == Keeping::kOneOff) return openServer(url, keeping_, budgetMs);
    const std::string key = keepingKey(call, url);
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (kept_ && kept_->key == key && std::chrono::steady_clock::now() - kept_->lastUsed <= keepIdleFor_)
        return kept_;
      generation = generation_;
    }
    auto opened = openServer(url, keeping_, budgetMs);
    if (!opened) return opened;
    (*opened)->key = key;
    std::shared_ptr<ServerHandles> replaced;  // let go after the lock
    std::lock_guard<std::mutex> lock(mu_);
    if (generation == generation_) {
      replaced = std::move(kept_);
      kept_ = *opened;
    }
    return opened;
  }

  const Keeping keeping_;
  const std::chrono::milliseconds keepIdleFor_;
  std::mutex mu_;
  std::shared_ptr<ServerHandles> kept_;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> opened_{0};
};

}  // namespace

std::unique_ptr<Leg> makeHttpsLeg(Keeping keeping, std::chrono::milliseconds keepIdleFor) {
  return std::make_unique<WinHttpLeg>(keeping, keepIdleFor);
}

}  // namespace vesk::detail
