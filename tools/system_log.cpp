// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/system_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "tools/terminal_text.h"

namespace keldra_keys {

namespace {

constexpr char SOCKET_PATH[] = "/dev/log";
// How long a record may wait for a log that is slow to read.
constexpr int LIMIT_MS = 1000;

struct LogSocket {
  bool tried = false;
  keldra::UniqueFd fd{-1};
  bool stream = false;
  bool stalled = false; // a record was given up on: the next waits not
};

LogSocket &log_socket() {
  static LogSocket socket_;
  return socket_;
}

// Connected without waiting, as syslog(3) connects: a datagram socket, or
// a stream where the log takes only those.
void connect_once() {
  LogSocket &s = log_socket();
  if (s.tried)
    return;
  s.tried = true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SOCKET_PATH, sizeof address.sun_path - 1);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    keldra::UniqueFd sock(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.valid() &&
        connect(sock.get(), reinterpret_cast<sockaddr *>(&address),
                sizeof address) == 0) {
      s.fd = std::move(sock);
      s.stream = type == SOCK_STREAM;
      return;
    }
  }
}

} // namespace

bool system_log_reachable(const std::string &also_in) {
  static bool said = false;
  connect_once();
  if (log_socket().fd.valid())
    return true;
  if (!said)
    say_warning(also_in.empty()
                    ? "no system log is reachable (/dev/log), so the changes "
                      "of this run are recorded nowhere; give --audit-log "
                      "FILE to keep a record"
                    : "no system log is reachable (/dev/log); the changes of "
                      "this run are recorded in '" + also_in + "' alone");
  said = true;
  return false;
}

bool send_to_system_log(const std::string &line, std::string &error) {
  connect_once();
  LogSocket &s = log_socket();
  if (!s.fd.valid()) {
    error = "no system log is reachable";
    return false;
  }
  char when[32];
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%b %e %T", &local);
  std::string record = "<" + std::to_string(LOG_AUTHPRIV | LOG_NOTICE) + ">" +
                       when + " keldra-keys[" + std::to_string(getpid()) +
                       "]: " + line;
  if (s.stream)
    record += '\0'; // a stream's records end so
  size_t sent = 0;
  int waited = s.stalled ? LIMIT_MS : 0;
  while (sent < record.size()) {
    const ssize_t n = send(s.fd.get(), record.data() + sent,
                           record.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        waited < LIMIT_MS) {
      struct pollfd p = {s.fd.get(), POLLOUT, 0};
      struct timespec before {}, after {};
      clock_gettime(CLOCK_MONOTONIC, &before);
      poll(&p, 1, LIMIT_MS - waited);
      clock_gettime(CLOCK_MONOTONIC, &after);
      waited += static_cast<int>((after.tv_sec - before.tv_sec) * 1000 +
                                 (after.tv_nsec - before.tv_nsec) / 1000000) +
                1;
      continue;
    }
    const bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    error = !full     ? std::string(strerror(n < 0 ? errno : EPIPE))
            : s.stalled ? "it still reads nothing"
                        : "it read nothing for a second";
    s.stalled = s.stalled || full;
    // A stream that took part of a record is no use for the next one.
    if (s.stream && sent > 0)
      s.fd.close();
    return false;
  }
  return true;
}

} // namespace keldra_keys
