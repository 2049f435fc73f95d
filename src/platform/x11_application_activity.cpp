#include "platform/x11_application_activity.h"

#include <X11/extensions/XRes.h>
#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/x11_support.h"

namespace quillora::x11 {

namespace {

// What the kernel tells of one local socket.
struct UnixSocket {
  std::string name;        // the address it is bound to ("" when none; abstract ones without the NUL)
  unsigned long peer = 0;  // the socket at the other end of its connection
  unsigned unread = 0;     // bytes waiting in its receive queue
  unsigned unconsumed = 0;  // bytes it sent that the other end has not read yet
};

// Asks the kernel (sock_diag) about the local socket with this inode.
std::optional<UnixSocket> unix_socket(unsigned long inode) {
  const int link = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (link < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_UNIX;
  request.body.udiag_states = ~0u;
  request.body.udiag_ino = static_cast<__u32>(inode);
  request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
  request.body.udiag_cookie[0] = request.body.udiag_cookie[1] = ~0u;  // any socket with that inode
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char answer[8192];
  ssize_t length = -1;
  if (sendto(link, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    length = recv(link, answer, sizeof answer, 0);
  }
  close(link);
  std::optional<UnixSocket> found;
  int left = static_cast<int>(length);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); length > 0 && NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error: no such socket
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    if (message->udiag_ino != inode) continue;
    UnixSocket socket_info;
    int attributes_left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
    for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message) + 1);
         RTA_OK(attribute, attributes_left); attribute = RTA_NEXT(attribute, attributes_left)) {
      const auto* data = static_cast<const char*>(RTA_DATA(attribute));
      if (attribute->rta_type == UNIX_DIAG_NAME) {
        socket_info.name.assign(data, RTA_PAYLOAD(attribute));
        if (!socket_info.name.empty() && socket_info.name[0] == '\0') socket_info.name.erase(0, 1);
      } else if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(__u32)) {
        __u32 peer = 0;
        std::memcpy(&peer, data, sizeof peer);
        socket_info.peer = peer;
      } else if (attribute->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(attribute) >= sizeof(unix_diag_rqlen)) {
        unix_diag_rqlen queues{};
        std::memcpy(&queues, data, sizeof queues);
        socket_info.unread = queues.udiag_rqueue;
        socket_info.unconsumed = queues.udiag_wqueue;
      }
    }
    found = socket_info;
  }
  return found;
}

// The process of the client that owns `window`, as the server knows it; 0 when it does not.
pid_t client_pid(Display* display, Window window) {
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return 0;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  ErrorTrap trap(display);  // the window may be gone
  const bool answered = XResQueryClientIds(display, 1, &spec, &count, &values) == Success;
  pid_t pid = 0;
  if (answered && trap.sync_and_check().empty()) {
    for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&values[i]);
  }
  if (values) XResClientIdsDestroy(count, values);
  return pid > 0 ? pid : 0;
}

// The inode of the socket behind a descriptor; 0 for anything else.
unsigned long socket_inode(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) return 0;
  return status.st_ino;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value after "<field>:" in a /proc status file.
std::string status_field(const std::string& status, const std::string& field) {
  const auto at = status.find("\n" + field + ":");
  if (at == std::string::npos) return {};
  auto start = status.find_first_not_of(" \t", at + field.size() + 2);
  if (start == std::string::npos) return {};
  return status.substr(start, status.find('\n', start) - start);
}

std::vector<std::string> directory_entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (!directory) return names;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

ApplicationActivity::ApplicationActivity(Display* display, Window window) {
  _pid = client_pid(display, window);
  if (_pid <= 0) throw std::runtime_error("the application's process is not known to be on this machine");
  ucred server{};
  socklen_t size = sizeof server;
  if (getsockopt(ConnectionNumber(display), SOL_SOCKET, SO_PEERCRED, &server, &size) != 0 || server.pid <= 0) {
    throw std::runtime_error("the X server is not on this machine");
  }
  _server_pid = server.pid;
  // The server's end of every client connection carries the address the server listens on.
  const std::optional<UnixSocket> ours = unix_socket(socket_inode(ConnectionNumber(display)));
  const std::optional<UnixSocket> servers_end = ours ? unix_socket(ours->peer) : std::nullopt;
  if (!servers_end || servers_end->name.empty()) throw std::runtime_error("cannot find the X server's socket");
  _server_address = servers_end->name;
}

bool ApplicationActivity::is_server_connection(unsigned long peer) {
  if (peer == 0) return false;
  auto it = _peers.find(peer);
  if (it == _peers.end()) {
    const std::optional<UnixSocket> other_end = unix_socket(peer);
    it = _peers.emplace(peer, other_end && other_end->name == _server_address).first;
  }
  return it->second;
}

std::optional<ApplicationActivity::Snapshot> ApplicationActivity::idle_snapshot(bool* stopped) {
  const std::string process = "/proc/" + std::to_string(_pid);
  Snapshot snapshot;
  for (const std::string& task : directory_entries(process + "/task")) {
    const std::string status = read_small_file(process + "/task/" + task + "/status");
    const std::string state = status_field(status, "State");
    if (state.empty()) continue;  // the thread ended meanwhile
    if (state[0] == 'Z' || state[0] == 'X') continue;  // an ended thread not yet collected does nothing
    if (state[0] != 'S') {  // running, runnable, stopped or waiting on a device
      if (stopped) *stopped = state[0] == 'T' || state[0] == 't';
      return std::nullopt;
    }
    const unsigned long long switches = std::strtoull(status_field(status, "voluntary_ctxt_switches").c_str(), nullptr, 10) +
                                        std::strtoull(status_field(status, "nonvoluntary_ctxt_switches").c_str(), nullptr, 10);
    snapshot.threads.push_back({static_cast<pid_t>(std::stol(task)), state[0], switches});
  }
  if (snapshot.threads.empty()) return std::nullopt;  // the process is gone
  for (const std::string& descriptor : directory_entries(process + "/fd")) {
    char target[64] = {0};
    const std::string link = process + "/fd/" + descriptor;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
    const std::optional<UnixSocket> socket_info = unix_socket(inode);
    if (!socket_info || !is_server_connection(socket_info->peer)) continue;
    if (socket_info->unread != 0 || socket_info->unconsumed != 0) return std::nullopt;
    snapshot.connections.push_back(inode);
  }
  if (snapshot.connections.empty()) return std::nullopt;  // not the process of a client of this server
  return snapshot;
}

bool ApplicationActivity::server_asleep() const {
  const std::string thread = "/proc/" + std::to_string(_server_pid) + "/task/" + std::to_string(_server_pid);
  const std::string state = status_field(read_small_file(thread + "/status"), "State");
  if (state.empty() || state[0] != 'S') return false;
  // Where the kernel says what it waits in, it must be the wait for clients, not a device or a
  // lock in the middle of a request.
  std::string waiting = read_small_file(thread + "/wchan");
  if (waiting.empty() || waiting == "0") return true;
  return waiting.find("poll") != std::string::npos || waiting.find("select") != std::string::npos;
}

bool ApplicationActivity::handled_keys(Clock::time_point deadline) { return wait_until_idle(deadline, false); }

bool ApplicationActivity::handled_keys_unless_stopped(Clock::time_point deadline) {
  return wait_until_idle(deadline, true);
}

bool ApplicationActivity::wait_until_idle(Clock::time_point deadline, bool unless_stopped) {
  for (auto pause = std::chrono::microseconds(500);; pause = std::min(pause * 2, std::chrono::microseconds(8000))) {
    // Idle before and after a moment at which the server slept, without having run in between: then
    // nothing the server sent it was unread then, and none of its requests was waiting there.
    bool stopped = false;
    const std::optional<Snapshot> before = idle_snapshot(&stopped);
    if (stopped && unless_stopped) return false;
    if (before && server_asleep()) {
      const std::optional<Snapshot> after = idle_snapshot();
      if (after && *after == *before) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace quillora::x11
