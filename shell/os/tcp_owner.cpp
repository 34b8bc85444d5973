// The host's TCP tables (/proc/net/tcp, /proc/net/tcp6): who owns the listener on a loopback
// port, and who owns one end of a connection. Read by the Linux build, and by the Windows build
// under Wine, which reports no owners.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "shell/os/tcp_owner.h"

namespace vesk::os {

namespace {

std::optional<std::uint32_t> hexWord(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// The kernel prints each 32-bit word of the address as the number its bytes make in host order.
bool addressBytes(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  for (size_t i = 0; i < hex.size(); i += 8) {
    auto w = hexWord(hex.substr(i, 8));
    if (!w) return false;
    unsigned char b[4];
    std::memcpy(b, &*w, 4);
    out.insert(out.end(), b, b + 4);
  }
  return true;
}


// "ADDR:PORT" of a table line: the address's bytes (4 or 16) and the port.
bool parseEnd(std::string_view field, std::vector<unsigned char>& addr, int& port) {
  size_t colon = field.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto p = hexWord(field.substr(colon + 1));
  if (!p || !addressBytes(field.substr(0, colon), addr)) return false;
  port = static_cast<int>(*p);
  return true;
}


// "sl local_address rem_address st tx:rx tr:when retrnsmt uid ...": the first eight fields.
bool splitFields(std::string_view line, std::vector<std::string_view>& f) {
  std::string_view rest = line;
  while (f.size() < 8) {
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) return false;
    rest.remove_prefix(b);
    size_t e = std::min(rest.find_first_of(" \t"), rest.size());
    f.push_back(rest.substr(0, e));
    rest.remove_prefix(e);
  }
  return true;
}

std::optional<unsigned> uidField(std::string_view u) {
  std::uint64_t uid = 0;
  if (u.empty() || u.size() > 10) return std::nullopt;
  for (char c : u) {
    if (c < '0' || c > '9') return std::nullopt;
    uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (uid > UINT32_MAX) return std::nullopt;
  return static_cast<unsigned>(uid);
}

// "ADDR:PORT" of a table line against an IPv4 end, bare or IPv4-mapped.
bool sameEnd(std::string_view field, const std::array<unsigned char, 4>& addr, int port) {
  std::vector<unsigned char> a;
  int p = 0;
  if (!parseEnd(field, a, p) || p != port) return false;
  if (a.size() == 16 && std::memcmp(a.data(), kMappedPrefix, 12) != 0) return false;
  return std::memcmp(a.data() + a.size() - 4, addr.data(), 4) == 0;
}

using Ipv4Address = std::array<unsigned char, 4>;

// connectionUid with both ends' addresses already read.
std::optional<unsigned> lineUid(std::string_view line, const Ipv4Address& self, int selfPort, const Ipv4Address& other, int otherPort) {
  std::vector<std::string_view> f;
  if (!splitFields(line, f)) return std::nullopt;
  // TIME_WAIT and LISTEN: no owner, or no connection.
  if (f[3] == "06" || f[3] == "0A") return std::nullopt;
  if (!sameEnd(f[1], self, selfPort) || !sameEnd(f[2], other, otherPort)) return std::nullopt;
  return uidField(f[7]);
}

}  // namespace

bool listenerTakesLoopback(const unsigned char* address, std::size_t size) {
  auto v4 = [](const unsigned char* p) {
    return (p[0] == 127 && p[1] == 0 && p[2] == 0 && p[3] == 1) || (!p[0] && !p[1] && !p[2] && !p[3]);
  };
  if (size == 4) return v4(address);
  if (size != 16) return false;
  bool any = std::all_of(address, address + 16, [](unsigned char c) { return c == 0; });
  return any || (std::memcmp(address, kMappedPrefix, 12) == 0 && v4(address + 12));
}

std::optional<std::array<unsigned char, 4>> ipv4Bytes(const std::string& text) {
  std::array<unsigned char, 4> out{};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && (at >= text.size() || text[at++] != '.')) return std::nullopt;
    size_t start = at;
    unsigned v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
      v = v * 10 + static_cast<unsigned>(text[at++] - '0');
    if (at == start || v > 255 || (at - start > 1 && text[start] == '0')) return std::nullopt;
    out[i] = static_cast<unsigned char>(v);
  }
  if (at != text.size()) return std::nullopt;
  return out;
}

std::optional<unsigned> connectionUid(const std::string& line, const TcpEnd& self, const TcpEnd& other) {
  auto a = ipv4Bytes(self.address), b = ipv4Bytes(other.address);
  if (!a || !b) return std::nullopt;
  return lineUid(line, *a, self.port, *b, other.port);
}

std::optional<unsigned> connectionUidIn(const std::string& tables, const TcpEnd& self, const TcpEnd& other) {
  auto a = ipv4Bytes(self.address), b = ipv4Bytes(other.address);
  if (!a || !b) return std::nullopt;
  std::string_view rest = tables;
  while (!rest.empty()) {
    size_t end = std::min(rest.find('\n'), rest.size());
    if (auto uid = lineUid(rest.substr(0, end), *a, self.port, *b, other.port)) return uid;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::nullopt;
}

std::optional<unsigned> loopbackListenerUid(const std::string& line, int port) {
  std::vector<std::string_view> f;
  if (!splitFields(line, f)) return std::nullopt;
  if (f[3] != "0A") return std::nullopt;  // TCP_LISTEN
  std::vector<unsigned char> addr;
  int p = 0;
  if (!parseEnd(f[1], addr, p) || p != port || !listenerTakesLoopback(addr.data(), addr.size())) return std::nullopt;
  return uidField(f[7]);
}

bool loopbackListenersAllOf(const std::string& tables, int port, unsigned uid) {
  // Two listeners of different users cannot share a port, so every match must be the user's.
  bool found = false;
  size_t at = 0;
  while (at < tables.size()) {
    size_t end = std::min(tables.find('\n', at), tables.size());
    auto owner = loopbackListenerUid(tables.substr(at, end - at), port);
    at = end + 1;
    if (!owner) continue;
    if (*owner != uid) return false;
    found = true;
  }
  return found;
}

}  // namespace vesk::os
