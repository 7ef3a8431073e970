// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The loader's reports to the host, through the error-report slot read afresh
// at every call. Each names its code, flags word and arguments exactly as the
// host expects them; only paths and numbers are ever passed.
#ifndef KELDRA_CORE_REPORTS_H
#define KELDRA_CORE_REPORTS_H

#include <cstddef>

#include "host/error_codes.h"
#include "host/services.h"

namespace keldra {

// The Linux error number for a file that is too large, reported in the place
// of errno for a key file over the size limit.
constexpr int FILE_TOO_LARGE_ERRNO = 27;

inline void report_cannot_open(const char *path, int error) {
  vq_print_error_service->error_by_code(HOST_ERROR_OPEN, HOST_REPORT_LOG, path,
                                        error);
}

inline void report_cannot_read(const char *path, int error,
                               unsigned long flags) {
  vq_print_error_service->error_by_code(HOST_ERROR_READ, flags, path, error);
}

inline void report_cannot_seek(const char *path, int error) {
  vq_print_error_service->error_by_code(HOST_ERROR_SEEK, HOST_REPORT_PLAIN,
                                        path, error);
}

inline void report_out_of_memory(size_t bytes) {
  vq_print_error_service->error_by_code(HOST_ERROR_OUT_OF_MEMORY,
                                        HOST_REPORT_LOG_RESOURCE, bytes);
}

// The plugin works on without these; the host's log says once what is
// missing, and what to change.
inline void report_keys_not_locked(size_t bytes, int error) {
  vq_print_error_service->error_by_format(
      HOST_ERROR_OUT_OF_MEMORY,
      "keldra: cannot lock the %zu bytes of keys in memory, errno %d; they "
      "may be written to swap. Raise the server's locked memory limit "
      "(RLIMIT_MEMLOCK)",
      HOST_REPORT_LOG_WARNING, bytes, error);
}

inline void report_keys_dumpable(int error) {
  vq_print_error_service->error_by_format(
      HOST_ERROR_OUT_OF_MEMORY,
      "keldra: cannot keep the keys out of core dumps, errno %d",
      HOST_REPORT_LOG_WARNING, error);
}

inline void report_about_file(const char *format, const char *path) {
  vq_print_error_service->error_by_format(HOST_ERROR_READ, format,
                                          HOST_REPORT_LOG, path);
}

} // namespace keldra

#endif // KELDRA_CORE_REPORTS_H
