// Socket owners on Linux. A listener's uid is read from the TCP tables in /proc; a peer's is asked
// of the kernel's socket diagnostics for the exact connection, else read from those tables.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "shell/os/tcp_owner.h"

namespace vesk::os {

namespace {

constexpr unsigned char kTimeWait = 6;  // the kernel's TCP_TIME_WAIT: the owner is gone

// What the kernel said: the socket's owner, that there is no such socket, or nothing (no socket
// diagnostics here, or no answer).
struct DiagAnswer {
  bool answered = false;
  std::optional<unsigned> uid;
};

// One exact look-up (no dump): the kernel finds the socket whose own end is `self` and whose
// other end is `other`, as it would for a packet coming from `other`.
DiagAnswer diagUid(const std::array<unsigned char, 4>& self, int selfPort,
                                const std::array<unsigned char, 4>& other, int otherPort) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  // Asked on the serving thread: the kernel answers at once, and a stuck answer must not hold it.
  timeval bound{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(static_cast<std::uint16_t>(selfPort));
  ask.req.id.idiag_dport = htons(static_cast<std::uint16_t>(otherPort));
  std::memcpy(ask.req.id.idiag_src, self.data(), 4);
  std::memcpy(ask.req.id.idiag_dst, other.data(), 4);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  DiagAnswer out;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    int left = n > 0 ? static_cast<int>(n) : 0;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        // "No such socket" is an answer; any other error means the diagnostics cannot tell.
        out.answered = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      out.answered = true;
      auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The answer must be the socket asked about, and one that still has an owner.
      if (m->idiag_family == AF_INET && m->idiag_state != kTimeWait &&
          m->id.idiag_sport == ask.req.id.idiag_sport && m->id.idiag_dport == ask.req.id.idiag_dport &&
          std::memcmp(m->id.idiag_src, self.data(), 4) == 0 && std::memcmp(m->id.idiag_dst, other.data(), 4) == 0)
        out.uid = m->idiag_uid;
      break;
    }
  }
  ::close(fd);
  return out;
}

// /proc/net/tcp and /proc/net/tcp6 one after the other.
std::string procTables() {
  std::string tables;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    tables.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return tables;
}

}  // namespace

bool loopbackListenerIsOurs(int port) { return loopbackListenersAllOf(procTables(), port, ::geteuid()); }

bool loopbackPeerIsOurs(const TcpEnd& local, const TcpEnd& peer) {
  auto ours = ipv4Bytes(local.address), theirs = ipv4Bytes(peer.address);
  if (!ours || !theirs) return false;
  // The peer's socket: its own end is the peer's address, its other end ours.
  DiagAnswer asked = diagUid(*theirs, peer.port, *ours, local.port);
  std::optional<unsigned> uid = asked.answered ? asked.uid : connectionUidIn(procTables(), peer, local);
  return uid && *uid == ::geteuid();
}

}  // namespace vesk::os
