// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
/*
 * The host's error codes and report flags words that plugins pass to the
 * error-report service (services.h). What each means to the user is the
 * host's: it words the messages for error_by_code and decides where reports go.
 */
#ifndef KELDRA_HOST_ERROR_CODES_H
#define KELDRA_HOST_ERROR_CODES_H

/* Error codes. The host's own message for each code, used by error_by_code,
 * takes the arguments listed. error_by_format takes any code with the
 * caller's own format. */
#define HOST_ERROR_READ 2          /* (const char *path, int errno) */
#define HOST_ERROR_OUT_OF_MEMORY 5 /* (size_t bytes) */
#define HOST_ERROR_SETTING 15      /* only with error_by_format */
#define HOST_ERROR_OPEN 29         /* (const char *path, int errno) */
#define HOST_ERROR_SEEK 33         /* (const char *path, int errno) */

/* Flags words. */
#define HOST_REPORT_PLAIN 0UL
#define HOST_REPORT_LOG 64UL               /* write the report to the log */
#define HOST_REPORT_LOG_RESOURCE 0x1040UL  /* logged, and a resource ran out */
#define HOST_REPORT_LOG_WARNING 0x0840UL   /* logged as a warning: the plugin
                                              works on */

#endif /* KELDRA_HOST_ERROR_CODES_H */
