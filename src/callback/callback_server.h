#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The loopback HTTP server that receives the result of a browser sign-in.
//
// Routes (requests are answered one at a time on the server's own thread, while the requests of
// all connections are read at the same time, so a slow local peer delays nobody else):
//   GET  /auth/callback...  the callback page (CallbackTemplate), which no other site may frame
//   POST /auth/exchange     {"code": "...", "state": "..."}                   -> callback(code, nullopt)
//   POST /auth/tokens       {"access_token": "...", "refresh_token": "...", "state": "..."}
//                                                                             -> callback(access, refresh)
//   GET  /auth/exchange, GET /auth/tokens with a JSON body are handled as the POST
//   anything else: 404 "Not Found" (text/plain); a method other than GET/POST: 501.
// JSON replies carry no CORS headers: only the page served by this server (same origin) talks to it.
// The host "localhost" is served on both loopback addresses (127.0.0.1 and ::1, where the machine
// has them), since a browser may take either. Bodies are gathered whole, within their deadline,
// before a request is answered; a body with a Transfer-Encoding instead of a length gets 411.
//
// How the authentication service uses it (one object per run, made lazily at the first sign-in):
//   1. if (!server.is_running()) server.start(cb); // false: the sign-in fails
//   2. back = server.begin_pending_sign_in();      // the address the auth service is to send the browser to
//   3. put `back` into the authorize address (redirect_to) and open the browser
//   4. cb runs on the serving thread: exchange or adopt, save the session, and return true on success;
//      on success it may call server.stop() from within (no wait, the reply still goes out)
//   5. server.end_pending_sign_in() when the sign-in is given up or replaced
// A successful callback ends the pending sign-in by itself; a failed one leaves it pending for the
// next attempt. A code or a token pair is accepted only while a sign-in is pending, only with the
// state of that sign-in (a random value in `back`, which the auth service keeps when it adds the
// code or the tokens, and which the page posts along), only as application/json, and only when the
// request carries no Origin header or the server's own origin. So a page of another site, which
// can make the browser open the callback page with a code or tokens of its own choosing, can
// neither complete nor disturb a sign-in. Only the processes of the user who runs the server are
// served at all: the connections of other local users, who can read the state where the browser's
// arguments show it, are closed as they are accepted.
namespace quillora {

// Called on the serving thread with the code alone, or with the access token and the refresh token.
// Returns whether the exchange or adoption succeeded; a false result answers the browser with an
// error status, so the page shows its "finished" text instead of "Success!".
using AuthCallback =
    std::function<bool(const std::string& code_or_token, const std::optional<std::string>& refresh_token)>;

// Free function: binds TCP sockets with SO_REUSEADDR to (host, port) on every address the host
// stands for ("localhost": 127.0.0.1 and ::1) and closes them again. True only when the port is free
// on all of them (an address family this machine lacks is skipped). False on any failure (a host
// that does not resolve included). Logs nothing; never listens.
bool is_port_available(const std::string& host, int port);

// The first port of `ports` that passes is_port_available, or nullopt. Logs each test at debug level.
std::optional<int> find_available_port(const std::string& host, const std::vector<int>& ports);

// Limits of one connection: a deadline for the whole header block (the connection is closed), one
// for the whole body (408), a bound on the reply's writing, the largest body (413 above it), the
// longest header line and the largest header block (431 above them; browsers send every localhost
// cookie in one line; a request line above the line limit gets 414), and how many connections may
// wait to send their request (the one waiting longest is closed to make room). And how long after
// the page was served for a pending sign-in, with nothing handed over since, a warning says so.
struct CallbackServerLimits {
  std::chrono::milliseconds header_deadline{10000};
  std::chrono::milliseconds body_deadline{10000};
  std::chrono::milliseconds write_timeout{5000};
  std::size_t max_body_bytes = 8 * 1024;
  std::size_t max_header_line_bytes = 64 * 1024;
  std::size_t max_header_block_bytes = 128 * 1024;
  std::size_t max_waiting_connections = 64;
  std::chrono::milliseconds hand_over_wait{45000};
};

class OAuthCallbackServer {
 public:
  static const std::vector<int> PREFERRED_PORTS;  // 8088, 7070, 5555, 9090

  using Limits = CallbackServerLimits;

  // Chooses the port (no port: the first available of PREFERRED_PORTS). Binds nothing.
  // Throws std::runtime_error when no preferred port is available.
  explicit OAuthCallbackServer(std::string host = "localhost", std::optional<int> port = std::nullopt);
  OAuthCallbackServer(std::string host, std::optional<int> port, Limits limits);
  // Stops a running server (bounded wait).
  ~OAuthCallbackServer();

  OAuthCallbackServer(const OAuthCallbackServer&) = delete;
  OAuthCallbackServer& operator=(const OAuthCallbackServer&) = delete;

  // True when the server runs afterwards (also when it already ran, keeping the first callback).
  // A server whose loop has ended on an error counts as stopped, so start() builds a new one.
  bool start(AuthCallback callback_func);
  // Stops the server. From the serving thread (inside the callback) it does not wait; from any
  // other thread it waits at most 2 s for the serving thread. Never throws.
  void stop();
  // The server is started and its loop is still serving.
  bool is_running() const;

  // "http://" + host + ":" + port + "/auth/callback"; the same before, during and after a run.
  std::string callback_url() const;
  // "http://" + host + ":" + port: the origin of the page this server serves.
  std::string origin() const;
  const std::string& host() const { return _host; }
  int port() const { return _port; }
  // "OAuthServer-" + host + ":" + port (the kernel keeps only 15 characters of it as the thread name).
  std::string thread_name() const;

  // Begins a sign-in with a fresh random state, replacing any pending one, and returns the address
  // the browser is to come back to: callback_url() + "?state=" + the state.
  std::string begin_pending_sign_in();
  void end_pending_sign_in();
  bool is_sign_in_pending() const;

 private:
  struct Shared;
  struct Run;

  std::string _host;
  int _port = 0;
  Limits _limits;
  std::shared_ptr<Shared> _shared;  // callback and gate, shared with the request handlers
  mutable std::mutex _mutex;        // guards _run: stop() may come from the serving thread
  std::shared_ptr<Run> _run;        // the current server and its thread; empty when stopped
  std::shared_ptr<Run> current_run() const;
};

}  // namespace quillora
