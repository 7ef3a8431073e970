// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/command_line.h"

#include <climits>
#include <fcntl.h>
#include <pwd.h>

#include "keyfile/owners.h"
#include "tools/audit_trail.h"
#include "tools/inline_secrets.h"
#include "tools/key_metadata.h"
#include "tools/key_generation.h"
#include "tools/system_credential.h"

namespace keldra_keys {

// Builds the tool's command tree with CLI11: validators and helpers for groups of options first,
// then a constructor that adds each command and ties its options to members of CommandLine. A
// parse fills those members, and the callback of the command given runs nothing itself but stores
// a closure in `chosen`, whose result is the exit status. Whoever parses must therefore call
// `chosen` afterwards. Options and closures refer to the object itself, so it must stay at its
// address, neither copied nor moved, until `chosen` has returned.
const char VERSION_TEXT[] =
    "keldra-keys " KELDRA_VERSION "\n"
    "Copyright (C) 2026 the Keldra developers\n"
    "License Apache-2.0: <https://www.apache.org/licenses/LICENSE-2.0>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.";

namespace {

// "Usage: keldra-keys check [OPTIONS]", with the program's name.
class UsageFormatter : public CLI::Formatter {
public:
  // CLI11 passes a name of its own as the second argument; it is dropped, so the usage line reads
  // the same however the program was started. Only the top-level app has no parent, which is how a
  // command is told from the tool itself.
  std::string make_usage(const CLI::App *app, std::string) const override {
    const std::string name = app->get_parent() != nullptr
                                 ? "keldra-keys " + app->get_name()
                                 : "keldra-keys";
    return CLI::Formatter::make_usage(app, name);
  }
};

// A check whose only words are its errors: the placeholder says the rest.
CLI::Validator checked(std::function<std::string(const std::string &)> check) {
  // CLI11 takes an empty answer as acceptance and anything else as the error to show. It hands the
  // value over by a reference that a validator may write through; `check` gets it as const, so
  // these validators judge a word and never rewrite it.
  return CLI::Validator(
      [check](std::string &value) { return check(value); }, "");
}

// The parsed owner is thrown away: only the text stays in the option's member, so the code that
// uses it has to parse it again. The same holds for the id list below. Checking here makes a bad
// word an error of the parse, before any command has started.
CLI::Validator an_owner() {
  return checked([](const std::string &value) {
    keyfile::Owner owner;
    std::string error;
    return keyfile::parse_owner(value, owner, error) ? "" : error;
  });
}

// The lookup is by name alone: a numeric id such as 1000 is refused unless some user is really
// called that.
CLI::Validator a_user() {
  return checked([](const std::string &value) -> std::string {
    return getpwnam(value.c_str()) != nullptr ? ""
                                              : "there is no user '" + value +
                                                    "'";
  });
}

// Refuses a descriptor that is not open while the command line is still being read, rather than at
// the first read from it.
CLI::Validator an_open_descriptor() {
  return checked([](const std::string &value) -> std::string {
    long fd = -1;
    try {
      // stol() throws on an empty word, on letters and on a number too large for a long; `fd` then
      // keeps its -1, and the range test below refuses it with the same message.
      fd = std::stol(value);
    } catch (...) {
    }
    // The digits test is needed besides the range: stol() stops at the first character it can't
    // use and skips leading space, so "3x" and " 3" would both pass as 3. INT_MAX bounds the cast
    // below, which could otherwise turn a large number into some other, open descriptor.
    if (fd < 0 || fd > INT_MAX || value.find_first_not_of("0123456789") !=
                                      std::string::npos)
      return "'" + value + "' is no file descriptor (0 to " +
             std::to_string(INT_MAX) + ")";
    // F_GETFD only asks for the descriptor's flags, so nothing is read from a pipe before its
    // turn.
    if (fcntl(static_cast<int>(fd), F_GETFD) < 0)
      return "descriptor " + value + " is not open";
    return "";
  });
}

CLI::Validator a_label() {
  return checked([](const std::string &value) {
    std::string error;
    return valid_label(value, error) ? "" : error;
  });
}

CLI::Validator an_id_list() {
  return checked([](const std::string &value) {
    std::vector<IdRange> ranges;
    std::string error;
    return parse_id_ranges(value, ranges, error) ? "" : error;
  });
}

CLI::Validator a_credential_name() {
  return checked([](const std::string &value) {
    std::string error;
    return valid_credential_name(value, error) ? "" : error;
  });
}

// A command may have this option once, since CLI11 throws when a name is added twice. Commands
// with two file-key sources therefore share one name between them, copied in their callbacks.
void credential_name_option(CLI::App *command, std::string &name) {
  command
      ->add_option("--credential-name", name,
                   "The name sealed in the credentials of this command, as "
                   "LoadCredentialEncrypted=NAME:PATH gives it (default: " +
                       std::string(DEFAULT_CREDENTIAL_NAME) + ")")
      ->type_name("NAME")
      ->check(a_credential_name());
}

// A decimal number from `least` to `most`, said in words where it is not.
CLI::Validator a_number(unsigned long long least, unsigned long long most,
                        const std::string &what) {
  // Captured by copy, since the validator is kept by its option and runs long after this function
  // and its arguments are gone.
  return checked([=](const std::string &value) -> std::string {
    // Nineteen digits at most keeps stoull() from throwing: the largest such number,
    // 9999999999999999999, is still below 2^64. Signs, spaces and the empty word fail here too,
    // while leading zeros pass, so "007" is 7.
    const bool digits = !value.empty() && value.size() <= 19 &&
                        value.find_first_not_of("0123456789") ==
                            std::string::npos;
    // The 0 only stands in for a word that is no number. The test below asks `digits` again, or
    // "abc" would pass wherever `least` is 0, as it is for --keep-backups.
    const unsigned long long n = digits ? std::stoull(value) : 0;
    if (digits && n >= least && n <= most)
      return "";
    return "'" + value + "' is no " + what + ": give a whole number from " +
           std::to_string(least) + " to " + std::to_string(most);
  });
}

CLI::Validator one_of(const std::vector<std::string> &choices) {
  // The choices are copied into the closure, as the callers pass temporary lists.
  return checked([=](const std::string &value) -> std::string {
    std::string all;
    for (const std::string &c : choices) {
      if (c == value)
        return "";
      // The list for the message grows as the search goes and is dropped on a match. For "512"
      // among the key lengths it becomes "128", then "128, 192", then "128, 192 or 256". The first
      // choice gets no separator, even when it is also the last.
      all += (all.empty() ? "" : c == choices.back() ? " or " : ", ") + c;
    }
    return "'" + value + "' is none of " + all;
  });
}

// A key's id as the key file has it; 0 is no id.
CLI::Validator a_key_id() { return a_number(1, 4294967295u, "key id"); }

CLI::Validator key_bits() { return one_of({"128", "192", "256"}); }

// `prefix` goes into the option names and `whose` into their help, so one command can take two
// sources: "new-" gives --new-filekey, --new-filekey-file and so on beside the plain four. `whose`
// must end in a space, since "file key" follows it directly.
void file_key_options(CLI::App *command, FileKeySource &source,
                      const std::string &prefix = "",
                      const std::string &whose = "") {
  command
      ->add_option("--" + prefix + "filekey", source.filekey,
                   "The " + whose + "file key as the server's filekey "
                   "setting has it: FILE:PATH of a file that holds it, or "
                   "the key itself (which other users can see; avoid)")
      ->type_name("FILE:PATH|TEXT");
  command
      ->add_option("--" + prefix + "filekey-file", source.file,
                   "Read the " + whose + "file key from this file, or a pipe "
                   "named as /dev/fd/N (- for standard input)")
      ->type_name("FILE");
  command
      ->add_option("--" + prefix + "filekey-fd", source.fd,
                   "Read the " + whose + "file key from this open file "
                   "descriptor")
      ->type_name("N")
      ->check(an_open_descriptor());
  command
      ->add_option("--" + prefix + "filekey-credential", source.credential,
                   "Open the " + whose + "file key from this systemd "
                   "encrypted credential, with systemd-creds (- for standard "
                   "input)")
      ->type_name("FILE");
  // Only the unprefixed set brings --credential-name. A second set in the same command would add
  // the name again and throw, so a prefixed source has its credential_name filled by the command's
  // callback.
  if (prefix.empty())
    credential_name_option(command, source.credential_name);
}

void plugin_option(CLI::App *command, std::string &plugin) {
  command
      ->add_option("--plugin", plugin,
                   "The keldra.so to load (default: the one installed with "
                   "this tool)")
      ->type_name("FILE");
}

// For commands that work on one key file in its place. Those that read one file and write another,
// or compare two, take the smaller groups instead, and so have neither --filename nor --algorithm.
void key_file_options(CLI::App *command, KeyFileOptions &options) {
  command->add_option("--filename", options.filename, "The key file")
      ->type_name("FILE")
      ->required();
  file_key_options(command, options.filekey);
  command
      ->add_option("--algorithm", options.algorithm,
                   "The server's encryption_algorithm (default: aes_cbc)")
      ->type_name("aes_cbc|aes_ctr")
      ->check(one_of({"aes_cbc", "aes_ctr"}));
  plugin_option(command, options.plugin);
}

void report_options(CLI::App *command, ReportOptions &options) {
  key_file_options(command, options.file);
  command->add_flag("--json", options.json,
                    "Print one JSON object: ids, lengths, warnings, the "
                    "server's reports, and the reason on failure; never key "
                    "bytes");
  command->add_flag("--strict", options.strict, "Exit 1 on any warning");
  command
      ->add_option("--server-user", options.server_user,
                   "The user the server runs as, to check who owns the files")
      ->type_name("USER")
      ->check(a_user());
}

// --out is left optional here; encrypt and decrypt make it required afterwards.
void output_options(CLI::App *command, std::string &out, bool *force,
                    std::string &owner, const std::string &what) {
  command
      ->add_option("--out", out,
                   "The " + what + " to write, mode 0600 (- for standard "
                   "output)")
      ->type_name("FILE");
  // A null `force` means the command gets no --force from here. generate-filekey passes null and
  // then adds a --force of its own, which would clash with this one.
  if (force != nullptr)
    command->add_flag("--force", *force, "Replace an existing file");
  command
      ->add_option("--owner", owner,
                   "The owner of the file written: the server's user")
      ->type_name("USER[:GROUP]")
      ->check(an_owner());
}

// Keys and file keys reach a terminal only when asked for.
void to_terminal_flag(CLI::App *command, bool &to_terminal,
                      const std::string &what) {
  command->add_flag("--to-terminal", to_terminal,
                    "Let standard output show " + what + " on a terminal");
}

void yes_flag(CLI::App *command, bool &yes, const std::string &help) {
  command->add_flag("--yes,-y", yes, help);
}

} // namespace

CommandLine::CommandLine() {
  // The formatter goes in before the first command is added: CLI11 gives a new subcommand the
  // formatter its parent has at that moment, so one set later would leave the commands' own help
  // in the default form.
  auto formatter = std::make_shared<UsageFormatter>();
  formatter->label("SUBCOMMAND", "COMMAND");
  formatter->label("Subcommands", "Commands");
  app.formatter(formatter);
  app.set_version_flag("-V,--version", VERSION_TEXT);
  // Exactly one command, neither none nor two, so a parse that succeeds has set `chosen` once.
  // Help and version leave the parse by an exception and set nothing.
  app.require_subcommand(1);
  // Its errors are said by main(), which knows the command they are of.
  // How each change of a key file is kept and recorded; for every command
  // that writes one, and given before the command.
  ChangePolicy &policy = change_policy();
  // These two options write straight into the object change_policy() returns, not into a member of
  // this class, so no command has to pass them on.
  app.add_option("--keep-backups", policy.backups,
                 "Backups kept of a key file a command replaces, NAME.~N~ "
                 "(default: 3; 0 for none)")
      ->type_name("N")
      ->check(a_number(0, 1000, "number of backups"));
  app.add_option("--audit-log", policy.audit_log,
                 "Also append each change's records, JSON lines, to this "
                 "file (0600); a record that cannot be written stops the "
                 "change")
      ->type_name("FILE");

  auto *check_cmd = app.add_subcommand(
      "check", "Load a key file as the server would and say what it serves");
  report_options(check_cmd, check);
  check_cmd
      ->add_option("--max-age", check.max_age_days,
                   "Warn when the newest key is DAYS old or older: time to "
                   "add one for new data")
      ->type_name("DAYS")
      ->check(a_number(0, 1000000, "number of days"));
  check_cmd
      ->add_option("--metrics", check.metrics,
                   "Also write what was found for the node exporter's "
                   "textfile collector, in one rename: pass or fail, keys, "
                   "ages, backups (FILE.prom, mode 0644; - for standard "
                   "output, and check's own lines to standard error)")
      ->type_name("FILE");
  // The outer closure runs as the parse ends, the inner one when `chosen` is called. Both reach
  // `check` through the captured `this`, not through a local of this constructor, which is gone by
  // then. Keep to members in these closures; `check_cmd` or `policy` would dangle.
  check_cmd->callback([&] { chosen = [&] { return run_check(check); }; });

  auto *list_cmd = app.add_subcommand(
      "list", "List the key ids, lengths, ages and labels a file serves");
  report_options(list_cmd, list);
  list_cmd->add_flag("--no-legend", list.no_legend, "No heading line");
  list_cmd->callback([&] { chosen = [&] { return run_list(list); }; });

  auto *gen_cmd =
      app.add_subcommand("generate", "Make a key file of new random keys");
  gen_cmd->add_option("--ids", generate.ids, "Key ids, as 1-16,20")
      ->type_name("LIST")
      ->required()
      ->check(an_id_list());
  gen_cmd->add_option("--bits", generate.bits, "Key length (default: 256)")
      ->type_name("128|192|256")
      ->check(key_bits());
  output_options(gen_cmd, generate.out, &generate.force, generate.owner,
                 "key file");
  gen_cmd
      ->add_option("--label", generate.label,
                   "What the keys are for, kept in their comment lines")
      ->type_name("TEXT")
      ->check(a_label());
  plugin_option(gen_cmd, generate.plugin);
  to_terminal_flag(gen_cmd, generate.to_terminal, "the keys");
  gen_cmd->callback([&] { chosen = [&] { return run_generate(generate); }; });

  auto *fk_cmd = app.add_subcommand(
      "generate-filekey",
      "Make a strong file key for the FILE: form; never over an existing file");
  output_options(fk_cmd, filekey_out.out, nullptr, filekey_out.owner,
                 "file-key file");
  // This must come after output_options(), because get_option() throws for a name not yet added.
  // The exclusion works both ways: --out and --credential-out together are an error of the parse,
  // in either order.
  fk_cmd
      ->add_option("--credential-out", filekey_out.credential_out,
                   "Seal the new file key straight into this systemd "
                   "encrypted credential instead, with systemd-creds; the "
                   "plain key touches no disk (- for standard output)")
      ->type_name("FILE")
      ->excludes(fk_cmd->get_option("--out"));
  credential_name_option(fk_cmd, filekey_out.credential_name);
  to_terminal_flag(fk_cmd, filekey_out.to_terminal, "the file key");
  // Taken as an option only so that it can be answered with the reason; left out, it would be
  // reported as an unknown argument.
  fk_cmd->add_flag("--force", filekey_force,
                   "Refused: a file key that opens a key file is never "
                   "replaced (see rekey)");
  fk_cmd->callback([&] {
    chosen = [&] {
      // Asked when the command runs, not in the parse, so the refusal gives its exit status in the
      // same way as other commands do.
      if (filekey_force)
        return refuse("generate-filekey never replaces a file key, which may "
                      "be all that opens an encrypted key file; to give a key "
                      "file a new file key, use rekey");
      return run_generate_filekey(filekey_out);
    };
  });

  // Both commands share one options type, so the loop adds the same options to each. The tuples
  // hold pointers to the members, so what is bound below is `encrypt` or `decrypt` itself and not
  // a copy that ends with the loop.
  for (auto [name, options, help] :
       {std::tuple{"encrypt", &encrypt, "Encrypt a plain key file"},
        std::tuple{"decrypt", &decrypt, "Decrypt an encrypted key file"}}) {
    auto *cmd = app.add_subcommand(name, help);
    cmd->add_option("--in", options->in,
                    "The key file to read (- for standard input)")
        ->type_name("FILE")
        ->required();
    output_options(cmd, options->out, &options->force, options->owner,
                   "key file");
    cmd->get_option("--out")->required();
    file_key_options(cmd, options->filekey);
    plugin_option(cmd, options->plugin);
    // The address tells which command this turn is for. Each closure names its member instead of
    // `options`, which is gone once the loop moves on. Only decrypt gets --to-terminal, since what
    // it writes is plain keys.
    if (options == &encrypt) {
      cmd->callback([&] { chosen = [&] { return run_encrypt(encrypt); }; });
    } else {
      to_terminal_flag(cmd, options->to_terminal, "the keys");
      cmd->callback([&] { chosen = [&] { return run_decrypt(decrypt); }; });
    }
  }

  auto *add_cmd = app.add_subcommand(
      "add", "Add a new random key to a key file, keeping its encryption");
  key_file_options(add_cmd, add.file);
  // A check runs only on a word that was given. Without --id, `add.id` keeps the value it was
  // constructed with, so run_add() has to deal with that case itself.
  add_cmd
      ->add_option("--id", add.id,
                   "The new key's id (default: one past the largest)")
      ->type_name("ID")
      ->check(a_key_id());
  add_cmd
      ->add_option("--label", add.label,
                   "What the key is for, kept in its comment line")
      ->type_name("TEXT")
      ->check(a_label());
  add_cmd->add_option("--bits", add.bits, "Key length (default: 256)")
      ->type_name("128|192|256")
      ->check(key_bits());
  add_cmd->callback([&] { chosen = [&] { return run_add(add); }; });

  auto *rekey_cmd = app.add_subcommand(
      "rekey", "Encrypt a key file under a new file key, with a fresh salt");
  key_file_options(rekey_cmd, rekey.file);
  file_key_options(rekey_cmd, rekey.new_filekey, "new-", "new ");
  // The shared help speaks only of reading a file key. Here a missing file is made instead, so the
  // text is replaced once the option exists; its name and the member it fills stay as they were.
  // The credential option below is treated likewise.
  rekey_cmd->get_option("--new-filekey-file")
      ->description("The new file key's file: made now when it does not "
                    "exist, with the old file-key file's owner and mode; "
                    "else read (- for standard input)");
  rekey_cmd->add_flag("--to-plain", rekey.to_plain,
                      "Decrypt it for good instead: a plain key file");
  yes_flag(rekey_cmd, rekey.yes,
           "Go on without asking: only the new file key opens it");
  rekey_cmd
      ->add_option("--owner", rekey.owner,
                   "The owner of a new file-key file, if not the old one's")
      ->type_name("USER[:GROUP]")
      ->check(an_owner());
  rekey_cmd->get_option("--new-filekey-credential")
      ->description("The new file key's systemd encrypted credential: made "
                    "now, sealed by systemd-creds, when it does not exist; "
                    "else opened");
  rekey_cmd->callback([&] {
    // Copied in the callback because the name is known only after the parse; copied while the
    // options are being added, it would be the default whatever the user gave. With
    // --credential-name k, both the old and the new credential are opened or sealed as k.
    rekey.new_filekey.credential_name = rekey.file.filekey.credential_name;
    chosen = [&] { return run_rekey(rekey); };
  });

  auto *remove_cmd = app.add_subcommand(
      "remove", "Retire a key: data under it can never be read again");
  key_file_options(remove_cmd, remove.file);
  remove_cmd->add_option("--id", remove.id, "The key to remove (never 1)")
      ->type_name("ID")
      ->required()
      ->check(a_key_id());
  yes_flag(remove_cmd, remove.yes, "Go on without asking");
  remove_cmd->callback([&] { chosen = [&] { return run_remove(remove); }; });

  auto *edit_cmd = app.add_subcommand(
      "edit", "Edit a key file's text in $VISUAL or $EDITOR, installed only "
              "if the server would load it");
  key_file_options(edit_cmd, edit.file);
  yes_flag(edit_cmd, edit.yes,
           "Install a change that removes or alters keys without asking");
  edit_cmd->callback([&] { chosen = [&] { return run_edit(edit); }; });

  auto *restore_cmd = app.add_subcommand(
      "restore", "Put a numbered backup back in its key file's place");
  key_file_options(restore_cmd, restore.file);
  restore_cmd
      ->add_option("--backup", restore.backup,
                   "Which backup: N of NAME.~N~ (default: the newest)")
      ->type_name("N")
      ->check(a_number(1, 999999999, "backup number"));
  // A second source, apart from the key file's own: after a rekey the current file and an older
  // backup open under different file keys.
  file_key_options(restore_cmd, restore.backup_filekey, "backup-",
                   "backup's own (from before a rekey) ");
  yes_flag(restore_cmd, restore.yes, "Go on without asking");
  restore_cmd
      ->add_option("--owner", restore.owner,
                   "The owner of the restored file, if not the key file's; "
                   "with the key file gone, whose backups to restore "
                   "(default: theirs)")
      ->type_name("USER[:GROUP]")
      ->check(an_owner());
  restore_cmd->callback([&] {
    // As for rekey, one --credential-name serves both sources.
    restore.backup_filekey.credential_name =
        restore.file.filekey.credential_name;
    chosen = [&] { return run_restore(restore); };
  });

  auto *diff_cmd = app.add_subcommand(
      "diff", "Compare two key files by id; exit 0 the same, 1 different, 2 "
              "trouble");
  // Names without dashes are positional in CLI11 and are filled in the order they are added, so
  // OLD must be added before NEW. Swapping the two blocks would turn every comparison round.
  diff_cmd->add_option("OLD", diff.old_file, "The key file as it is")
      ->type_name("")
      ->required();
  diff_cmd->add_option("NEW", diff.new_file, "The key file as it would be")
      ->type_name("")
      ->required();
  file_key_options(diff_cmd, diff.filekey, "", "first file's ");
  file_key_options(diff_cmd, diff.new_filekey, "new-",
                   "second file's (default: the first's) ");
  diff_cmd->add_flag("--json", diff.json,
                     "Print one JSON object, with the reason on failure");
  plugin_option(diff_cmd, diff.plugin);
  diff_cmd->callback([&] {
    // This has to stand before `chosen` can run, as run_diff() gets nothing but `diff`.
    diff.new_filekey.credential_name = diff.filekey.credential_name;
    chosen = [&] { return run_diff(diff); };
  });

  auto *unit_cmd = app.add_subcommand(
      "systemd-unit", "Write the drop-in that gives a service its file key "
                      "as an encrypted credential and checks its key file "
                      "before each start");
  unit_cmd->add_option("--unit", unit.unit, "The server's service")
      ->type_name("UNIT")
      ->required();
  unit_cmd->add_option("--filename", unit.filename, "The key file, absolute")
      ->type_name("FILE")
      ->required();
  // Added by hand and not through file_key_options(), since the drop-in takes the file key in this
  // one form: the plain --filekey, file and descriptor options do not exist for this command. That
  // is also why --credential-name is added separately below.
  unit_cmd
      ->add_option("--filekey-credential", unit.credential,
                   "The file key's encrypted credential, absolute "
                   "(keldra-keys generate-filekey --credential-out)")
      ->type_name("FILE")
      ->required();
  credential_name_option(unit_cmd, unit.credential_name);
  unit_cmd
      ->add_option("--algorithm", unit.algorithm,
                   "The server's encryption_algorithm (default: aes_cbc)")
      ->type_name("aes_cbc|aes_ctr")
      ->check(one_of({"aes_cbc", "aes_ctr"}));
  plugin_option(unit_cmd, unit.plugin);
  // This --out names a folder, unlike that of output_options(), which names the file itself. For
  // DIR /etc/systemd/system and UNIT db.service the file is
  // /etc/systemd/system/db.service.d/keldra.conf.
  unit_cmd
      ->add_option("--out", unit.out,
                   "Write DIR/UNIT.d/keldra.conf, as /etc/systemd/system "
                   "holds drop-ins (default, or -: standard output)")
      ->type_name("DIR");
  unit_cmd->add_flag("--force", unit.force,
                     "Replace a keldra.conf that says otherwise");
  unit_cmd->callback([&] { chosen = [&] { return run_systemd_unit(unit); }; });

  // --help lists them under "Commands:", as the usage line names them.
  for (CLI::App *command : app.get_subcommands([](CLI::App *) { return true; }))
    command->group("Commands");
}

} // namespace keldra_keys
