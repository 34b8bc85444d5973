// Who owns a loopback TCP socket: the user behind the listener on a port (is a running instance
// ours?) and behind the other end of a connection (serve our own user only). The reading of the
// kernel's TCP tables is shared by both systems (tcp_owner.cpp); the rest is per OS
// (tcp_owner_linux.cpp, tcp_owner_windows.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace vesk::os {

// One end of a TCP connection: an IPv4 address in dotted form and a port.
struct TcpEnd {
  std::string address;
  int port = 0;
};

// True when the socket at `peer`, connected to our socket at `local`, belongs to this user. Linux:
// its uid from the kernel's socket diagnostics, else from /proc/net/tcp and tcp6; Windows: the
// user of the process that owns it (under Wine, which names no owners, the host's tables). False
// when it is another user's, or when that cannot be told (an address that is not IPv4 included).
bool loopbackPeerIsOurs(const TcpEnd& local, const TcpEnd& peer);

// Whether the listener that takes connections to 127.0.0.1:port runs as this user; false
// when there is none, another user holds it, or it cannot be told.
bool loopbackListenerIsOurs(int port);
// One line of /proc/net/tcp or /proc/net/tcp6: the owner's uid when the line is a listening
// socket that takes connections to 127.0.0.1:port.
std::optional<unsigned> loopbackListenerUid(const std::string& line, int port);
// Over the text of those tables: true when some listener takes 127.0.0.1:port and all are uid's.
bool loopbackListenersAllOf(const std::string& tables, int port, unsigned uid);

// The first twelve bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
inline constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// True when a listener bound to this address (4 bytes IPv4, or 16 bytes IPv6, in network order)
// takes connections to 127.0.0.1: 127.0.0.1 itself or a wildcard, bare or IPv4-mapped.
bool listenerTakesLoopback(const unsigned char* address, std::size_t size);

// The four bytes of a dotted IPv4 address.
std::optional<std::array<unsigned char, 4>> ipv4Bytes(const std::string& text);

// One line of /proc/net/tcp or tcp6: the owner's uid when the line is the socket whose own end is
// `self` and whose other end is `other` (IPv4, or IPv4-mapped in tcp6); a socket in TIME_WAIT has
// no owner any more and gives nothing.
std::optional<unsigned> connectionUid(const std::string& line, const TcpEnd& self, const TcpEnd& other);
// Over the text of those tables: the uid of that socket, if it is there.
std::optional<unsigned> connectionUidIn(const std::string& tables, const TcpEnd& self, const TcpEnd& other);

}  // namespace vesk::os
