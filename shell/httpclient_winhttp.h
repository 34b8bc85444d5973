// The pieces of the WinHTTP leg (httpclient_https_windows.cpp) below one call: the notices
// WinHTTP sends and the channel they queue on, the handles and their closing order, the texts of
// its failures, and a server's session opened.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/httpclient_https.h"

namespace vesk::detail::winhttp {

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

  // The next event, or nothing when the deadline passes first.
  std::optional<Event> next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return !events.empty(); })) return std::nullopt;
    Event e = events.front();
    events.pop_front();
    return e;
  }
};

// WinHTTP does not say when it opens a socket for a session, but a request that makes one is told
// (CONNECTED_TO_SERVER); one that goes over a pooled socket is not.
constexpr DWORD kNotices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                           WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING | WINHTTP_CALLBACK_STATUS_NAME_RESOLVED |
                           WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER;

// A session and its connection handle for one server; the sockets WinHTTP pools for them close
// with the session. Shared by the calls that use it, closed after the last.
struct ServerHandles {
  HINTERNET session = nullptr, connection = nullptr;
  std::string key;
  std::chrono::steady_clock::time_point lastUsed = std::chrono::steady_clock::now();  // the leg's mutex
  ServerHandles() = default;
  ServerHandles(const ServerHandles&) = delete;
  ServerHandles& operator=(const ServerHandles&) = delete;
  ~ServerHandles() {
    for (HINTERNET h : {connection, session})
      if (h) WinHttpCloseHandle(h);
  }
};

// Closed before the server's handles; closing it cancels the request's pending work.
struct RequestHandle {
  HINTERNET request = nullptr;
  RequestHandle() = default;
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle() {
    if (request) WinHttpCloseHandle(request);
  }
};

// WinHTTP's status callback: queues each notice on the request's channel.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength);
bool isAddressLiteral(const std::string& host);
// The words the Beast path uses where there is a counterpart; WinHTTP's own cause otherwise.
std::string describe(DWORD error, DWORD api, DWORD secureFlags, const ParsedURL& url);
// The declared body length, capped just past the limit; nullopt when absent or not a number.
std::optional<std::uint64_t> contentLength(HINTERNET request);
// The header block as WinHTTP keeps it, in characters.
std::size_t headerSize(HINTERNET request);
// The status line's reason phrase, at most 256 characters of it.
std::string statusText(HINTERNET request);
Failure<std::string> apiFailed(const char* what);
// The session and connection handles for url's server. `budgetMs` bounds each stage of a one-off
// session; an agent's session bounds each request instead.
Result<std::shared_ptr<ServerHandles>> openServer(const ParsedURL& url, Keeping keeping, int budgetMs);

}  // namespace vesk::detail::winhttp
