// Who owns a loopback TCP socket on Windows: the owning process from the TCP tables, and the user
// of its token. Wine names no owner (pid 0) for any socket but shows the host's files: there the
// host's /proc tables tell, against the uid that Wine runs as.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>

#include <iphlpapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/os/tcp_owner.h"
#include "shell/os/user_windows.h"

namespace vesk::os {

std::vector<unsigned char> processUserSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  DWORD len = GetLengthSid(sid);
  auto* p = static_cast<unsigned char*>(sid);
  return std::vector<unsigned char>(p, p + len);
}

namespace {

// Ports and addresses in the table are in network byte order.
int portOf(DWORD raw) {
  auto b = reinterpret_cast<const unsigned char*>(&raw);
  return b[0] << 8 | b[1];
}

// One of GetExtendedTcpTable's tables, as it fills it in; empty when it cannot be had.
std::vector<unsigned char> tcpTable(ULONG family, TCP_TABLE_CLASS table) {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  for (int i = 0; i < 5; ++i) {
    DWORD rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family, table, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    buf.assign(size + 1024, 0);  // room for sockets opened meanwhile
    size = static_cast<DWORD>(buf.size());
  }
  return {};
}

// Calls each row of a table, IPv4 rows with their addresses as the last 4 of 16 bytes behind the
// IPv4-mapped prefix, so that both families compare alike.
template <class Visit>
void eachRow(TCP_TABLE_CLASS table, Visit visit) {
  std::vector<unsigned char> t = tcpTable(AF_INET, table);
  if (t.size() >= sizeof(DWORD)) {
    DWORD n = *reinterpret_cast<const DWORD*>(t.data());
    for (DWORD i = 0; i < n && sizeof(DWORD) + (i + 1) * sizeof(MIB_TCPROW_OWNER_PID) <= t.size(); ++i) {
      auto* row = reinterpret_cast<const MIB_TCPROW_OWNER_PID*>(t.data() + sizeof(DWORD)) + i;
      unsigned char local[16], remote[16];
      std::memcpy(local, kMappedPrefix, 12);
      std::memcpy(local + 12, &row->dwLocalAddr, 4);
      std::memcpy(remote, kMappedPrefix, 12);
      std::memcpy(remote + 12, &row->dwRemoteAddr, 4);
      visit(local, portOf(row->dwLocalPort), remote, portOf(row->dwRemotePort), row->dwState, row->dwOwningPid);
    }
  }
  t = tcpTable(AF_INET6, table);
  if (t.size() >= sizeof(DWORD)) {
    DWORD n = *reinterpret_cast<const DWORD*>(t.data());
    for (DWORD i = 0; i < n && sizeof(DWORD) + (i + 1) * sizeof(MIB_TCP6ROW_OWNER_PID) <= t.size(); ++i) {
      auto* row = reinterpret_cast<const MIB_TCP6ROW_OWNER_PID*>(t.data() + sizeof(DWORD)) + i;
      visit(row->ucLocalAddr, portOf(row->dwLocalPort), row->ucRemoteAddr, portOf(row->dwRemotePort), row->dwState,
            row->dwOwningPid);
    }
  }
}

bool sameEnd(const unsigned char* a, int port, const std::array<unsigned char, 4>& want, int wantPort) {
  return port == wantPort && std::memcmp(a, kMappedPrefix, 12) == 0 && std::memcmp(a + 12, want.data(), 4) == 0;
}

std::string readUnixFile(const wchar_t* path) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[8192];
  DWORD got = 0;
  while (out.size() < (16u << 20) && ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return out;
}

// The uid Wine runs as on its host; nothing elsewhere (these paths fail on Windows itself).
std::optional<unsigned> hostUid() {
  std::string status = readUnixFile(L"\\\\?\\unix\\proc\\self\\status");
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  unsigned long uid = std::strtoul(status.c_str() + at + 5, &end, 10);
  if (end == status.c_str() + at + 5) return std::nullopt;
  return static_cast<unsigned>(uid);
}

std::string hostTables() {
  return readUnixFile(L"\\\\?\\unix\\proc\\net\\tcp") + readUnixFile(L"\\\\?\\unix\\proc\\net\\tcp6");
}

// Whether every process named runs as our user; another user's process cannot even be opened for
// this, and counts as not ours.
bool allOurs(const std::vector<DWORD>& pids) {
  std::vector<unsigned char> us = processUserSid(GetCurrentProcess());
  if (us.empty() || pids.empty()) return false;
  for (DWORD pid : pids) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return false;
    std::vector<unsigned char> them = processUserSid(h);
    CloseHandle(h);
    if (them != us) return false;
  }
  return true;
}

}  // namespace

bool loopbackListenerIsOurs(int port) {
  std::vector<DWORD> pids;
  eachRow(TCP_TABLE_OWNER_PID_LISTENER, [&](const unsigned char* local, int localPort, const unsigned char*, int, DWORD,
                                         DWORD pid) {
    if (localPort == port && listenerTakesLoopback(local, 16)) pids.push_back(pid);
  });
  if (pids.empty()) return false;
  // Pid 0 (the idle process) never listens on Windows itself.
  if (std::find(pids.begin(), pids.end(), 0) != pids.end()) {
    auto uid = hostUid();
    return uid && loopbackListenersAllOf(hostTables(), port, *uid);
  }
  return allOurs(pids);
}

bool loopbackPeerIsOurs(const TcpEnd& local, const TcpEnd& peer) {
  auto ours = ipv4Bytes(local.address), theirs = ipv4Bytes(peer.address);
  if (!ours || !theirs) return false;
  // Under Wine the table would name no owner anyway, and building it costs Wine hundreds of
  // milliseconds (it looks through every process): asked once per connection, that is too much.
  static const std::optional<unsigned> wineUid = hostUid();
  if (wineUid) {
    auto theirUid = connectionUidIn(hostTables(), peer, local);
    return theirUid && *theirUid == *wineUid;
  }
  std::optional<DWORD> owner;
  // The peer's socket: its own end is the peer's address, its other end ours.
  eachRow(TCP_TABLE_OWNER_PID_ALL, [&](const unsigned char* l, int lp, const unsigned char* r, int rp, DWORD state,
                                    DWORD pid) {
    if (!owner && state != MIB_TCP_STATE_TIME_WAIT && sameEnd(l, lp, *theirs, peer.port) && sameEnd(r, rp, *ours, local.port))
      owner = pid;
  });
  // Pid 0 (the idle process) owns no connection on Windows itself.
  if (!owner || *owner == 0) return false;
  return allOurs({*owner});
}

}  // namespace vesk::os
