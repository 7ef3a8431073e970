// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/change/system_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace keldra_keys {

namespace {

// Writes records straight to the local log socket, bounding how long a full socket can hold up
// each one. Either public method triggers the single connection attempt, and both then rely on the
// descriptor it left. Sending formats a header, then alternates non-blocking sends with timed
// polls until the record is out or the wait is used up. Running out once marks the log as stalled
// for all later records.
constexpr char SOCKET_PATH[] = "/dev/log";
// How long a record may wait for a log that is slow to read.
constexpr int LIMIT_MS = 1000;

int elapsed_ms(const struct timespec &before, const struct timespec &after) {
  // The nanosecond part may be negative: from 10.9995 s to 11.0005 s gives 1000 - 999 = 1 ms.
  return static_cast<int>((after.tv_sec - before.tv_sec) * 1000 +
                          (after.tv_nsec - before.tv_nsec) / 1000000);
}

} // namespace

// Connected without waiting, as syslog(3) connects: a datagram socket, or
// a stream where the log takes only those.
void SystemLog::connect_once() {
  if (tried_)
    return;
  // Set before the attempt, so a failure is remembered too and no later call tries again.
  tried_ = true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SOCKET_PATH, sizeof address.sun_path - 1);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    keldra::UniqueFd sock(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.valid() &&
        connect(sock.get(), reinterpret_cast<sockaddr *>(&address),
                sizeof address) == 0) {
      fd_ = std::move(sock);
      stream_ = type == SOCK_STREAM;
      return;
    }
  }
}

bool SystemLog::reachable(const std::string &also_in, const Notices &notices) {
  connect_once();
  if (fd_.valid())
    return true;
  if (!said_unreachable_)
    notices.warning(
        also_in.empty()
            ? "no system log is reachable (/dev/log), so the changes of this "
              "run are recorded nowhere; give --audit-log FILE to keep a "
              "record"
            : "no system log is reachable (/dev/log); the changes of this "
              "run are recorded in '" + also_in + "' alone");
  said_unreachable_ = true;
  return false;
}

bool SystemLog::send(const std::string &line, std::string &error) {
  connect_once();
  if (!fd_.valid()) {
    error = "no system log is reachable";
    return false;
  }
  char when[32];
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%b %e %T", &local);
  // The number in angle brackets is facility and level combined: authpriv (80) with notice (5)
  // gives "<85>".
  std::string record = "<" + std::to_string(LOG_AUTHPRIV | LOG_NOTICE) + ">" +
                       when + " keldra-keys[" + std::to_string(getpid()) +
                       "]: " + line;
  if (stream_)
    record += '\0'; // a stream's records end so
  size_t sent = 0;
  // After a stall the wait counts as already spent: the record still gets a send, but no poll.
  int waited = stalled_ ? LIMIT_MS : 0;
  while (sent < record.size()) {
    // MSG_NOSIGNAL turns a stream closed by its reader into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    const ssize_t n = ::send(fd_.get(), record.data() + sent,
                             record.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        waited < LIMIT_MS) {
      struct pollfd p = {fd_.get(), POLLOUT, 0};
      struct timespec before {}, after {};
      clock_gettime(CLOCK_MONOTONIC, &before);
      poll(&p, 1, LIMIT_MS - waited);
      clock_gettime(CLOCK_MONOTONIC, &after);
      // The extra millisecond makes even an instant poll count, so repeated wakeups cannot loop
      // forever.
      waited += elapsed_ms(before, after) + 1;
      continue;
    }
    const bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    error = !full     ? std::string(strerror(n < 0 ? errno : EPIPE))
            : stalled_ ? "it still reads nothing"
                       : "it read nothing for a second";
    // Updated only after the message is chosen, so the first timeout and later ones read
    // differently.
    stalled_ = stalled_ || full;
    // A stream that took part of a record is no use for the next one.
    if (stream_ && sent > 0)
      fd_.close();
    return false;
  }
  return true;
}

} // namespace keldra_keys
