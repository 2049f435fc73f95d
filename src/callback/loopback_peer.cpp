#include "callback/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillora {
namespace {

// The kernel answers within the request itself; this only bounds a kernel that does not answer.
constexpr timeval ANSWER_TIMEOUT{1, 0};

// The address and port of one end, as sock_diag spells them (network order).
bool fill_end(const sockaddr_storage& address, __be32 (&words)[4], __be16& port) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    words[0] = v4.sin_addr.s_addr;
    port = v4.sin_port;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(words, &v6.sin6_addr, sizeof(words));
    port = v6.sin6_port;
    return true;
  }
  return false;
}

bool same_sockets(const inet_diag_sockid& a, const inet_diag_sockid& b) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, sizeof(a.idiag_src)) == 0 &&
         std::memcmp(a.idiag_dst, b.idiag_dst, sizeof(a.idiag_dst)) == 0;
}

}  // namespace

LoopbackPeerOwners::~LoopbackPeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

LoopbackPeerOwners::Owner LoopbackPeerOwners::owner_of(int connection) {
  const auto failed = [](const char* what) { return Owner{std::nullopt, std::string(what) + ": " + std::strerror(errno)}; };
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof(local);
  socklen_t peer_length = sizeof(peer);
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return failed("getsockname");
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return failed("getpeername");

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its exact addresses
  request.header.nlmsg_seq = ++sequence_;
  request.body.sdiag_family = static_cast<__u8>(peer.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  inet_diag_sockid& id = request.body.id;
  // The peer's own socket: its source is the peer's end, its destination this one.
  if (local.ss_family != peer.ss_family || !fill_end(peer, id.idiag_src, id.idiag_sport) ||
      !fill_end(local, id.idiag_dst, id.idiag_dport)) {
    return Owner{std::nullopt, "not a TCP connection over IP"};
  }
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  if (netlink_ < 0) {
    netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) return failed("sock_diag");
    ::setsockopt(netlink_, SOL_SOCKET, SO_RCVTIMEO, &ANSWER_TIMEOUT, sizeof(ANSWER_TIMEOUT));
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return failed("sock_diag");
  }
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t count = ::recv(netlink_, buffer, sizeof(buffer), 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      return failed("sock_diag");
    }
    auto length = static_cast<unsigned>(count);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != sequence_) continue;  // the late answer to an earlier request
      if (header->nlmsg_type == NLMSG_ERROR) {
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
        if (error == ENOENT) return Owner{};
        errno = error;
        return failed("sock_diag");
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return Owner{};
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // A socket without an inode is one that its process has closed; the kernel then reports
      // root as its owner, which says nothing of who made it. A listener on the peer's port is not
      // the peer either.
      if (found->idiag_inode == 0 || found->idiag_state == TCP_LISTEN || !same_sockets(found->id, id)) return Owner{};
      return Owner{static_cast<uid_t>(found->idiag_uid), {}};
    }
  }
}

}  // namespace quillora
