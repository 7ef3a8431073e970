// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "minihost/error_log.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "host/error_codes.h"

namespace minihost {

namespace {

// Turns each report made through the two C callbacks into a Report with decoded arguments and a
// rendered line, and keeps it in one log that the host can read, clear or echo. A callback reads
// its variadic arguments, puts a severity prefix before the message and hands the Report to
// record, which appends it. For error_by_code the argument types come from args_of, which
// render_code_message consults again; for error_by_format they come from the format string. The
// mutex in Log guards both the list and the sink, so code that touches either must hold it.
struct Log {
  std::mutex mutex;
  std::vector<Report> reports;
  std::FILE *sink = nullptr;
};

// Built on first use, so a report made during static initialization still finds a constructed log.
Log &log() {
  static Log instance;
  return instance;
}

void record(Report report) {
  // The lock spans both the echo and the append, so echoed lines come in the order of the stored
  // reports. The line is printed before the report is moved from.
  Log &l = log();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.sink != nullptr) {
    std::fprintf(l.sink, "%s\n", report.line.c_str());
    std::fflush(l.sink);
  }
  l.reports.push_back(std::move(report));
}

std::string errno_text(int error) {
  if (error == 0)
    return "no bytes could be read";
  return std::string(strerror(error)) + " (errno " + std::to_string(error) +
         ")";
}

// What each error_by_code code takes, in order.
enum class CodeArgs { path_and_errno, size, unknown };

// Must agree with what callers pass: va_arg with the wrong type is undefined behaviour. For an
// unknown code no argument is read.
CodeArgs args_of(unsigned int code) {
  switch (code) {
  case HOST_ERROR_READ:
  case HOST_ERROR_OPEN:
  case HOST_ERROR_SEEK:
    return CodeArgs::path_and_errno;
  case HOST_ERROR_OUT_OF_MEMORY:
    return CodeArgs::size;
  default:
    return CodeArgs::unknown;
  }
}

std::string as_text(const ReportArg &arg) {
  if (const auto *s = std::get_if<std::string>(&arg))
    return *s;
  if (const auto *i = std::get_if<int>(&arg))
    return std::to_string(*i);
  if (const auto *u = std::get_if<unsigned int>(&arg))
    return std::to_string(*u);
  return std::to_string(std::get<unsigned long>(arg));
}

// Anything but an int gives 0, which errno_text words as "no bytes could be read".
int as_int(const ReportArg &arg) {
  const auto *i = std::get_if<int>(&arg);
  return i != nullptr ? *i : 0;
}

std::string text_arg(const char *s) { return s != nullptr ? s : "(null)"; }

// A report the plugin works on after is a warning; any other an error.
std::string severity(unsigned long flags) {
  // Leaves only the bits that a warning has beyond a plain log report, so HOST_REPORT_LOG alone
  // still counts as an error.
  constexpr unsigned long WARNING_BIT =
      HOST_REPORT_LOG_WARNING & ~HOST_REPORT_LOG;
  return (flags & WARNING_BIT) != 0 ? "[Warning] " : "[ERROR] ";
}

// Decodes the arguments that `format` names. False when the format holds a
// directive the interface does not allow, which is then not rendered.
bool decode_format(const char *format, va_list ap,
                   std::vector<ReportArg> &args, std::string &rendered) {
  // "%s: %d" with "k" and 5 gives two arguments and "k: 5". Decoding stops at an unknown
  // directive, because without its type the arguments behind it cannot be found.
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      rendered += *p;
      continue;
    }
    ++p;
    if (*p == '%') {
      rendered += '%';
    } else if (*p == 's') {
      args.emplace_back(text_arg(va_arg(ap, const char *)));
      rendered += std::get<std::string>(args.back());
    } else if (*p == 'd') {
      args.emplace_back(va_arg(ap, int));
      rendered += as_text(args.back());
    } else if (*p == 'u') {
      args.emplace_back(va_arg(ap, unsigned int));
      rendered += as_text(args.back());
    } else if (p[0] == 'z' && p[1] == 'u') {
      ++p;
      args.emplace_back(static_cast<unsigned long>(va_arg(ap, size_t)));
      rendered += as_text(args.back());
    } else {
      // A lone '%' at the end also lands here, before the loop could step past the terminator.
      return false;
    }
  }
  return true;
}

extern "C" void error_by_code(unsigned int code, unsigned long flags, ...) {
  Report report{Report::Via::code, code, flags, {}, {}, {}};
  va_list ap;
  va_start(ap, flags);
  switch (args_of(code)) {
  case CodeArgs::path_and_errno: {
    report.args.emplace_back(text_arg(va_arg(ap, const char *)));
    report.args.emplace_back(va_arg(ap, int));
    break;
  }
  case CodeArgs::size:
    report.args.emplace_back(static_cast<unsigned long>(va_arg(ap, size_t)));
    break;
  case CodeArgs::unknown:
    break;
  }
  va_end(ap);
  report.line = severity(flags) + render_code_message(code, report.args);
  record(std::move(report));
}

extern "C" void error_by_format(unsigned int code, const char *format,
                                unsigned long flags, ...) {
  Report report{Report::Via::format, code, flags, text_arg(format), {}, {}};
  std::string rendered;
  va_list ap;
  va_start(ap, flags);
  const bool ok = format != nullptr &&
                  decode_format(format, ap, report.args, rendered);
  va_end(ap);
  // Replaces any partly rendered text; arguments decoded before the bad directive stay in the
  // report. A null format comes here too.
  if (!ok)
    rendered = "(report with an unsupported format, code " +
               std::to_string(code) + ")";
  report.line = severity(flags) + rendered;
  record(std::move(report));
}

PrintErrorService service = {error_by_code, error_by_format};

} // namespace

std::string render_code_message(unsigned int code,
                                const std::vector<ReportArg> &args) {
  // Callers may pass any list. Without exactly two arguments a read error becomes "Can't read file
  // '': no bytes could be read".
  const bool path_and_errno = args.size() == 2;
  const std::string path = path_and_errno ? as_text(args[0]) : "";
  const int error = path_and_errno ? as_int(args[1]) : 0;
  switch (args_of(code)) {
  case CodeArgs::path_and_errno:
    if (code == HOST_ERROR_OPEN)
      return "Can't open file '" + path + "': " + errno_text(error);
    if (code == HOST_ERROR_SEEK)
      return "Can't seek in file '" + path + "': " + errno_text(error);
    return "Can't read file '" + path + "': " + errno_text(error);
  case CodeArgs::size:
    return "Out of memory; needed " + (args.empty() ? "?" : as_text(args[0])) +
           " bytes";
  case CodeArgs::unknown:
    break;
  }
  return "Error " + std::to_string(code);
}

PrintErrorService *error_service() { return &service; }

std::vector<Report> reports() {
  Log &l = log();
  std::lock_guard<std::mutex> lock(l.mutex);
  // A copy made under the lock, so the caller can walk it while new reports arrive.
  return l.reports;
}

void clear_reports() {
  Log &l = log();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.reports.clear();
}

void echo_reports_to(std::FILE *sink) {
  Log &l = log();
  std::lock_guard<std::mutex> lock(l.mutex);
  // The sink is not owned or closed here; it must stay open until another, or null, takes its
  // place.
  l.sink = sink;
}

} // namespace minihost
