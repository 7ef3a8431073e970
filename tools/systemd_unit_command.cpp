// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// systemd-unit: the drop-in that gives a server's service its file key as
// an encrypted credential and checks its key file before each start.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "keyfile/path_walk.h"
#include "tools/commands.h"
#include "tools/file_change.h"
#include "tools/key_file_text.h"
#include "tools/plugin_check.h"
#include "tools/system_credential.h"
#include "tools/unit_file_text.h"

namespace keldra_keys {

namespace {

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

std::string drop_in_text(const UnitOptions &options, const std::string &unit,
                         const std::string &setting) {
  const std::string &name = options.credential_name;
  // The name needs no quoting: valid_credential_name() lets in no
  // character that would.
  std::string check = exec_word(own_program_path()) +
                      " check --strict --filekey "
                      "FILE:${CREDENTIALS_DIRECTORY}/" +
                      name + " --filename " + exec_word(options.filename);
  if (options.algorithm != "aes_cbc")
    check += " --algorithm " + options.algorithm;
  if (!options.plugin.empty())
    check += " --plugin " + exec_word(options.plugin);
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
         setting_value(options.credential) + "\n"
         "ExecStartPre=" + check + "\n";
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
  if (mkdirat(spot.folder.get(), spot.name.c_str(), 0755) != 0 &&
      errno != EEXIST)
    return refuse("can't make the folder '" + folder + "': " +
                  strerror(errno));
  FileChange change;
  if (const int status = change.begin(folder + "/" + DROP_IN_NAME, 1u << 20);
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
  if (!service_unit_name(options.unit, unit, error) ||
      !unit_path_ok(options.filename, "the key file", error) ||
      !unit_path_ok(options.credential, "the credential", error) ||
      !valid_credential_name(options.credential_name, error) ||
      (!options.plugin.empty() &&
       !unit_path_ok(options.plugin, "the plugin", error))) {
    say(error);
    return EXIT_USAGE;
  }
  if (own_program_path().empty())
    return refuse("can't tell where this keldra-keys is (/proc/self/exe), "
                  "which the pre-start check is to run");
  if (const int status = check_now(options, unit); status != EXIT_OK)
    return status;
  const std::string setting = "filekey=FILE:/run/credentials/" + unit + "/" +
                              options.credential_name;
  const std::string text = drop_in_text(options, unit, setting);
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
