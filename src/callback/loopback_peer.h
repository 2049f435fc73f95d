#pragma once

// Who holds the other end of a loopback TCP connection. Both ends of such a connection are sockets
// of this machine, and the kernel tells the user who made the peer's socket when asked for it by
// the connection's exact addresses (sock_diag, the interface of `ss`).

#include <sys/types.h>

#include <optional>
#include <string>

namespace quillora {

class LoopbackPeerOwners {
 public:
  // What the kernel said of one connection's peer.
  struct Owner {
    std::optional<uid_t> uid;  // the user whose process holds the peer's socket
    // Why there is no uid: empty when the kernel knows no socket of a process at the other end (the
    // peer has closed it, or it never was local), else the failure of the lookup.
    std::string failure;
  };

  LoopbackPeerOwners() = default;
  ~LoopbackPeerOwners();
  LoopbackPeerOwners(const LoopbackPeerOwners&) = delete;
  LoopbackPeerOwners& operator=(const LoopbackPeerOwners&) = delete;

  // The owner of the peer of `connection`, a connected TCP socket (IPv4 or IPv6). A socket that no
  // process holds any more (closed, or waiting out its last packets) has no owner. Not thread-safe.
  Owner owner_of(int connection);

 private:
  int netlink_ = -1;  // opened by the first lookup and kept for later ones
  unsigned sequence_ = 0;
};

}  // namespace quillora
