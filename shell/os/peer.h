// Who is at the other end of a loopback TCP connection: the user that the peer's socket belongs
// to, so that a program can serve its own user only.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace vesk::os {

// One end of a TCP connection: an IPv4 address in dotted form and a port.
struct tcpEnd {
  std::string address;
  int port = 0;
};

// True when the socket at `peer`, connected to our socket at `local`, belongs to this user. Linux:
// its uid from the kernel's socket diagnostics, else from /proc/net/tcp and tcp6; Windows: the
// user of the process that owns it (under Wine, which names no owners, the host's tables). False
// when it is another user's, or when that cannot be told (an address that is not IPv4 included).
bool loopbackPeerIsOurs(const tcpEnd& local, const tcpEnd& peer);

// The four bytes of a dotted IPv4 address.
std::optional<std::array<unsigned char, 4>> ipv4Bytes(const std::string& text);

// One line of /proc/net/tcp or tcp6: the owner's uid when the line is the socket whose own end is
// `self` and whose other end is `other` (IPv4, or IPv4-mapped in tcp6); a socket in TIME_WAIT has
// no owner any more and gives nothing.
std::optional<unsigned> connectionUid(const std::string& line, const tcpEnd& self, const tcpEnd& other);
// Over the text of those tables: the uid of that socket, if it is there.
std::optional<unsigned> connectionUidIn(const std::string& tables, const tcpEnd& self, const tcpEnd& other);

}  // namespace vesk::os
