// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/system_credential.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/child_program.h"
#include "tools/terminal_text.h"

namespace keldra_keys {

namespace {

constexpr char PROGRAM[] = "systemd-creds";
// Larger than any credential that holds a file key: systemd-creds itself
// takes none over a megabyte.
constexpr size_t CREDENTIAL_LIMIT = 2u << 20;
// Far longer than a TPM2 takes to seal: one that hangs holds the folder's
// lock no longer.
constexpr unsigned int TIME_LIMIT = 15;

// What systemd-creds said on its standard error, without its last line
// end; escaped where it is shown, once.
std::string its_words(const std::string &err) {
  std::string text = err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Passes on what systemd-creds said though it succeeded (that the host
// key is not on encrypted media, say): it is true, and the operator's to
// weigh.
void pass_on(const std::string &err) {
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos)
      end = err.size();
    if (end > start)
      say(std::string(PROGRAM) + ": " + err.substr(start, end - start));
    start = end + 1;
  }
}

bool ran(std::vector<std::string> argv, std::string_view input,
         ProgramRun &run, const std::string &doing, std::string &error) {
  std::string path, why;
  int error_number = 0;
  if (!find_program(PROGRAM, path, error_number, why)) {
    error = "can't " + doing + ": " +
            (error_number == ENOENT
                 ? std::string(PROGRAM) +
                       " is not installed (it comes with systemd, 250 or "
                       "later)"
                 : why);
    return false;
  }
  argv.insert(argv.begin(), path);
  // Its host key may be named for it (a test's, a container's own).
  if (!run_program(argv, input, CREDENTIAL_LIMIT, TIME_LIMIT,
                   {"SYSTEMD_CREDENTIAL_SECRET"}, {}, run)) {
    error = "can't " + doing + ": " + PROGRAM + " did not start: " +
            strerror(run.start_errno);
    return false;
  }
  if (!run.succeeded()) {
    error = "can't " + doing + ": " + PROGRAM +
            (run.timed_out ? " did not finish within " +
                                 std::to_string(TIME_LIMIT) +
                                 " seconds, and was ended"
             : run.out_too_long ? " gave more than any credential holds"
             : run.exit_status < 0
                 ? " was ended by a signal"
                 : " failed (exit " + std::to_string(run.exit_status) + ")");
    if (!run.err.empty())
      error += ": " + its_words(run.err);
    return false;
  }
  return true;
}

} // namespace

bool valid_credential_name(const std::string &name, std::string &error) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+@") !=
          std::string::npos) {
    error = "'" + name +
            "' is no credential name: give letters, digits and ._-+@, at "
            "most 255";
    return false;
  }
  return true;
}

bool seal_credential(std::string_view plain, const std::string &name,
                     std::string &sealed, std::string &error) {
  ProgramRun run;
  if (!ran({"encrypt", "--name=" + name, "-", "-"}, plain, run,
           "seal the file key", error))
    return false;
  pass_on(run.err);
  // Sealed output is no secret; the check that it opens is.
  keyfile::SecretString back;
  if (!open_credential(run.out.view(), name, "just sealed", back, error)) {
    error += "; it was not kept";
    return false;
  }
  if (back.view() != plain) {
    error = "the new credential opens to other bytes than were sealed; it "
            "was not kept";
    return false;
  }
  sealed.assign(run.out.view());
  return true;
}

bool open_credential(std::string_view sealed, const std::string &name,
                     const std::string &shown, keyfile::SecretString &plain,
                     std::string &error) {
  ProgramRun run;
  if (!ran({"decrypt", "--name=" + name, "-", "-"}, sealed, run,
           "open the credential " + shown, error))
    return false;
  pass_on(run.err);
  plain = std::move(run.out);
  return true;
}

} // namespace keldra_keys
