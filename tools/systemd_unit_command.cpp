// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// systemd-unit: the drop-in that gives a server's service its file key as
// an encrypted credential and checks its key file before each start.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "keyfile/file_wipe.h"
#include "keyfile/path_walk.h"
#include "keyfile/signal_cleanup.h"
#include "tools/child_program.h"
#include "tools/commands.h"
#include "tools/file_change.h"
#include "tools/key_file_text.h"
#include "tools/plugin_check.h"
#include "tools/system_credential.h"
#include "tools/unit_file_text.h"

namespace keldra_keys {

namespace {

// Builds the text of a systemd drop-in and puts it out only after trying what it sets up.
// run_systemd_unit() works in a fixed order: names and paths are checked, check_now() loads the
// key file through the plugin with the credential's key, drop_in_text() builds the text, and last
// the text goes to standard output or to write_drop_in(). The building step has no way to report
// an error, so its escaping relies on the checks made before it. A step that fails returns its own
// exit status and ends the run.
constexpr char DROP_IN_NAME[] = "keldra.conf";

// The server would load the key file with the credential's file key, so
// that the drop-in cannot stop a server that starts today. The plugin's
// reports are said when it would not.
int check_now(const UnitOptions &options, const std::string &unit) {
  KeyFileText file;
  std::string error;
  if (!read_key_file_bytes(options.filename, file, error))
    return refuse_as(file.missing, error + "; nothing was written");
  FileKeySource source;
  source.credential = options.credential;
  source.credential_name = options.credential_name;
  if (!obtain_file_key(source, "'" + file.name + "'", false, false,
                       file.file_key, error))
    return refuse_as(file.file_key.usage_error(),
                     error + "; nothing was written");
  LoadSettings settings{options.plugin, file.descriptor_path(), file.name,
                        file.file_key.setting(), options.algorithm};
  const LoadOutcome outcome = load_through_plugin(settings, {}, true);
  if (!outcome.failure.empty())
    return refuse(outcome.failure + "; nothing was written");
  if (!outcome.accepted)
    return refuse("the server would refuse '" + file.name + "' with the file "
                  "key in '" + options.credential + "', so the pre-start "
                  "check would stop " + unit + "; nothing was written");
  return EXIT_OK;
}

// The paths the drop-in names, as systemd is to read them back.
struct UnitPaths {
  std::string program, key_file, credential, plugin;
};

std::string drop_in_text(const UnitOptions &options, const UnitPaths &paths,
                         const std::string &unit, const std::string &setting) {
  const std::string &name = options.credential_name;
  // The name needs no quoting: valid_credential_name() lets in no
  // character that would.
  std::string check = exec_word(paths.program) +
                      " check --strict --filekey "
                      "FILE:${CREDENTIALS_DIRECTORY}/" +
                      name + " --filename " + exec_word(paths.key_file);
  if (options.algorithm != "aes_cbc")
    check += " --algorithm " + options.algorithm;
  if (!paths.plugin.empty())
    check += " --plugin " + exec_word(paths.plugin);
  return "# Written by keldra-keys systemd-unit for " + unit +
         ".\n"
         "# The file key of the key file comes from an encrypted credential,\n"
         "# which systemd opens into the service's credentials folder, in\n"
         "# memory, for as long as it runs. The server's plugin setting:\n"
         "#   " + setting + "\n"
         "# Before each start, the key file is checked as the server would\n"
         "# load it; a refusal stops the start, with the plugin's reports in\n"
         "# the journal.\n"
         "[Service]\n"
         "LoadCredentialEncrypted=" + name + ":" +
         setting_value(paths.credential) + "\n"
         "ExecStartPre=" + check + "\n";
}

// A file of `text` made as `name` in the folder open as `folder`.
bool write_new(int folder, const char *name, const std::string &text) {
  keldra::UniqueFd fd(openat(folder, name,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
                                 O_CLOEXEC,
                             0600));
  return fd.valid() && ::write(fd.get(), text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size());
}

// systemd's own reading of the drop-in, where systemd-analyze is there: a
// unit of the same name beside it, in a private folder of its own, is
// verified as systemd would load it; whatever it says of the two is a
// reason to write nothing.
int verify_drop_in(const std::string &unit, const std::string &program,
                   const std::string &text) {
  std::string analyze, why;
  int error_number = 0;
  if (!find_program("systemd-analyze", analyze, error_number, why))
    return error_number == ENOENT
               ? EXIT_OK
               : refuse("can't verify the drop-in: " + why +
                        "; nothing was written");
  char made[] = "/tmp/keldra-unit-XXXXXX";
  if (mkdtemp(made) == nullptr)
    return refuse(std::string("can't verify the drop-in: no private folder "
                              "in /tmp (") + strerror(errno) +
                  "); nothing was written");
  const std::string folder = made;
  const std::string name = folder.substr(sizeof "/tmp/" - 1);
  keldra::UniqueFd tmp(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int slot = keyfile::remove_folder_on_signal(tmp.get(), name);
  keldra::UniqueFd dir(open(made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                      O_CLOEXEC));
  const std::string unit_d = unit + ".d";
  bool written =
      dir.valid() &&
      write_new(dir.get(), unit.c_str(),
                "[Service]\nExecStart=" + exec_word(program) +
                    " --version\n") &&
      mkdirat(dir.get(), unit_d.c_str(), 0700) == 0;
  if (written) {
    keldra::UniqueFd sub(openat(dir.get(), unit_d.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                    O_CLOEXEC));
    written = sub.valid() && write_new(sub.get(), DROP_IN_NAME, text);
  }
  ProgramRun run;
  const bool ran =
      written &&
      run_program({analyze, "verify", folder + "/" + unit}, "", 1u << 16, 30,
                  {}, {{"SYSTEMD_UNIT_PATH", folder + ":"}}, run);
  keyfile::wipe_folder(tmp.get(), name.c_str());
  keyfile::forget_on_signal(slot);
  if (!ran)
    return refuse("can't verify the drop-in with '" + analyze +
                  "'; nothing was written");
  // Its words about the unit or the drop-in, one line each.
  std::string said;
  std::istringstream lines(std::string(run.out.view()) + run.err);
  for (std::string line; std::getline(lines, line);)
    if (line.find(unit) != std::string::npos ||
        line.find(DROP_IN_NAME) != std::string::npos)
      said += (said.empty() ? "" : "; ") + line;
  if (run.timed_out)
    said = analyze + " did not finish within 30 seconds";
  if (!said.empty())
    return refuse("systemd would not read the drop-in as it is written (" +
                  said + "); nothing was written");
  return EXIT_OK;
}

// Writes the drop-in to DIR/UNIT.d/keldra.conf; the folder is made where
// it is missing.
int write_drop_in(const UnitOptions &options, const std::string &unit,
                  const std::string &text) {
  std::string error;
  keyfile::PathSpot spot;
  const std::string folder = options.out + "/" + unit + ".d";
  if (!keyfile::locate(folder, keyfile::LastLink::follow, spot, error))
    return refuse(error);
  if (mkdirat(spot.folder.get(), spot.name.c_str(), 0755) == 0) {
    // The new folder is named in its parent on disk before a file in it is
    // relied on.
    if (fsync(spot.folder.get()) != 0)
      return refuse("can't sync the folder that holds the new '" + folder +
                    "': " + strerror(errno) + "; nothing was written in it");
  } else if (errno != EEXIST) {
    return refuse("can't make the folder '" + folder + "': " +
                  strerror(errno));
  }
  // A drop-in folder holds no key file: no lock file stays in it.
  FileChange change;
  if (const int status = change.begin(folder + "/" + DROP_IN_NAME, 1u << 20,
                                      keyfile::LockFile::removed);
      status != EXIT_OK)
    return status;
  if (change.exists() && change.old_bytes() == text) {
    say("'" + change.name() + "' is as it would be written; unchanged");
    return EXIT_OK;
  }
  if (change.exists() && !options.force)
    return refuse("'" + change.name() + "' exists and says otherwise; it is "
                  "kept (--force replaces it)");
  if (const int status = change.install(public_file_plan(text));
      status != EXIT_OK)
    return status;
  say("wrote '" + change.name() + "'; then: systemctl daemon-reload, and "
      "restart " + unit + " once the server's filekey setting is as below");
  return EXIT_OK;
}

} // namespace

int run_systemd_unit(const UnitOptions &options) {
  std::string unit, error;
  UnitPaths paths;
  if (!service_unit_name(options.unit, unit, error) ||
      !unit_path(options.filename, "the key file", paths.key_file, error) ||
      !unit_path(options.credential, "the credential", paths.credential,
                 error) ||
      !valid_credential_name(options.credential_name, error) ||
      (!options.plugin.empty() &&
       !unit_path(options.plugin, "the plugin", paths.plugin, error))) {
    say(error);
    return EXIT_USAGE;
  }
  const std::string self = own_program_path();
  if (self.empty())
    return refuse("can't tell where this keldra-keys is (/proc/self/exe), "
                  "which the pre-start check is to run");
  // The pre-start check runs this very program: its path must come back
  // from the unit as it is.
  if (!unit_path(self, "the path of this keldra-keys", paths.program, error))
    return refuse(error + "; run one that is installed there; nothing was "
                  "written");
  if (const int status = check_now(options, unit); status != EXIT_OK)
    return status;
  const std::string setting = "filekey=FILE:/run/credentials/" + unit + "/" +
                              options.credential_name;
  const std::string text = drop_in_text(options, paths, unit, setting);
  if (const int status = verify_drop_in(unit, paths.program, text);
      status != EXIT_OK)
    return status;
  if (options.out.empty() || options.out == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0)
      return refuse("can't write the output");
    say("the server's plugin setting: " + setting);
    return EXIT_OK;
  }
  if (const int status = write_drop_in(options, unit, text);
      status != EXIT_OK)
    return status;
  print_line(setting);
  return EXIT_OK;
}

} // namespace keldra_keys
