// keldra-keys: makes, changes and checks Keldra key files, and asks the real
// keldra.so, loaded as a server loads it, whether it accepts them.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "tools/audit_trail.h"
#include "tools/commands.h"
#include "tools/inline_secrets.h"

using namespace keldra_keys;

namespace {

// Defines the command line and runs the one command it selects. Each subcommand's options are
// parsed into a local struct of main(), and its callback only stores a function in chosen, which
// is called after the whole line has parsed. Options common to several commands come from the
// helper functions, while the backup and audit settings go into the policy object that
// change_policy() returns. Memory protection and the removal of inline secrets come before
// parsing.
constexpr char VERSION[] = "keldra-keys 1.0";

// A process that holds keys and file keys leaves no core dump, and no other
// process of the same user may read its memory.
void keep_memory_private() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit none = {0, 0};
  // Both the soft and the hard limit become zero. An exec resets the dumpable flag but keeps
  // resource limits, so a program started from here inherits this one.
  setrlimit(RLIMIT_CORE, &none);
}

// Adds three ways to give one file key. The prefix goes into the option names and whose into the
// help text: "new-" makes --new-filekey, --new-filekey-file and --new-filekey-fd, so a command can
// take two keys without a clash of names. whose needs its own trailing space. The parser writes
// into source later, so source must outlive the parse.
void add_file_key_options(CLI::App *command, FileKeySource &source,
                          const std::string &prefix = "",
                          const std::string &whose = "") {
  command->add_option("--" + prefix + "filekey", source.filekey,
                      "The " + whose + "file key as the server's filekey "
                      "setting has it: FILE:PATH of a file that holds it, or "
                      "the key itself (which other users can see; avoid)");
  command->add_option("--" + prefix + "filekey-file", source.file,
                      "Read the " + whose + "file key from this file, pipe or "
                      "FIFO (- for standard input)");
  command->add_option("--" + prefix + "filekey-fd", source.fd,
                      "Read the " + whose + "file key from this open file "
                      "descriptor")
      ->check(CLI::Range(0, INT_MAX));
}


void add_key_file_options(CLI::App *command, KeyFileOptions &options) {
  command->add_option("--filename", options.filename, "The key file")
      ->required();
  add_file_key_options(command, options.filekey);
  command->add_option("--algorithm", options.algorithm,
                      "encryption_algorithm for the plugin")
      ->check(CLI::IsMember({"aes_cbc", "aes_ctr"}))
      ->capture_default_str();
  command->add_option("--plugin", options.plugin,
                      "keldra.so to load (default: the one installed with "
                      "this tool)");
}

void add_report_options(CLI::App *command, ReportOptions &options) {
  add_key_file_options(command, options.file);
  command->add_flag("--json", options.json,
                    "Print one JSON object: ids, lengths, warnings, the "
                    "server's reports; never key bytes");
  command->add_flag("--strict", options.strict, "Exit 1 on any warning");
  command->add_option("--server-user", options.server_user,
                      "The user the server runs as, to check who owns the "
                      "files");
}

// A null force leaves the flag out, for a command that must not offer replacement or that defines
// --force itself.
void add_output_options(CLI::App *command, std::string &out, bool *force,
                        std::string &owner) {
  command->add_option("--out", out,
                      "File to write, mode 0600 (- for standard output)")
      ->capture_default_str();
  if (force != nullptr)
    command->add_flag("--force", *force, "Replace an existing file");
  command->add_option("--owner", owner,
                      "USER[:GROUP] to own a new file: the server's user");
}

// The AES key lengths. Each is a whole number of bytes, as the division by 8 in key_line() needs.
CLI::Validator key_bits() { return CLI::IsMember({128u, 192u, 256u}); }

} // namespace

int main(int argc, char **argv) {
  keep_memory_private();
  // Before the options are parsed: inline file keys go into wiping memory.
  std::vector<std::string> args = take_inline_secrets(argc, argv);
  // Key files are read and decrypted more than once here, into blocks of up
  // to a megabyte: keeping such blocks in the heap for reuse spares mapping
  // fresh pages for each.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // Up to 16 MiB of free memory may stay at the top of the heap, above the 8 MiB from which a
  // block gets a mapping of its own.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  CLI::App app{"keldra-keys: make, change and check Keldra key files"};
  app.set_version_flag("--version", VERSION);
  // Comes before the options and subcommands because it affects only options added later, and a
  // subcommand copies these defaults when it is created. Help then shows the initial value of each
  // variable.
  app.option_defaults()->always_capture_default();
  // Exactly one, which is what makes front() valid after the parse.
  app.require_subcommand(1);
  // The chosen command runs once every option is parsed.
  std::function<int()> chosen;
  // How each change of a key file is kept and recorded; for every command
  // that writes one.
  ChangePolicy &policy = change_policy();
  // Lets the options of the main program follow the command's name too, as in "add --backups 3".
  // Subcommands take this setting over on creation, so it precedes them.
  app.fallthrough();
  app.add_option("--backups", policy.backups,
                 "Backups kept of a key file a command replaces (NAME.1 the "
                 "newest; 0 for none)")
      ->check(CLI::Range(0u, 1000u));
  app.add_option("--audit-log", policy.audit_log,
                 "Also append each change's record, one JSON line, to this "
                 "file (0600); a record that cannot be written stops the "
                 "change");

  ReportOptions check;
  auto *check_cmd = app.add_subcommand(
      "check", "Load a key file as the server would and say what it serves");
  add_report_options(check_cmd, check);
  check_cmd->add_option("--max-age", check.max_age_days,
                        "Warn of keys made more than DAYS ago (by the date "
                        "in their comment; -1 for no such warning)")
      ->check(CLI::Range(-1, 1000000));
  // The outer function runs while parsing, when later options may still be unread or wrong; the
  // inner one does the work afterwards.
  check_cmd->callback([&] { chosen = [&] { return run_check(check); }; });

  ReportOptions list;
  auto *list_cmd =
      app.add_subcommand("list", "List the key ids and lengths a file serves");
  add_report_options(list_cmd, list);
  list_cmd->add_flag("--no-legend", list.no_legend, "No heading line");
  list_cmd->callback([&] { chosen = [&] { return run_list(list); }; });

  GenerateOptions generate;
  auto *gen_cmd =
      app.add_subcommand("generate", "Make a key file of new random keys");
  gen_cmd->add_option("--ids", generate.ids, "Key ids, as 1-16,20")
      ->required();
  // Lengths outside key_bits() end as a parse error, before any key is made.
  gen_cmd->add_option("--bits", generate.bits, "Key length")
      ->check(key_bits())
      ->capture_default_str();
  add_output_options(gen_cmd, generate.out, &generate.force, generate.owner);
  gen_cmd->add_option("--label", generate.label,
                      "What the keys are for, kept in their comment lines");
  gen_cmd->add_option("--plugin", generate.plugin,
                      "keldra.so that checks the result");
  gen_cmd->callback([&] { chosen = [&] { return run_generate(generate); }; });

  FileKeyOutOptions filekey_out;
  bool filekey_force = false;
  auto *fk_cmd = app.add_subcommand(
      "generate-filekey",
      "Make a strong file key for the FILE: form; never over an existing file");
  // Passes no force variable, since the flag added next has a meaning of its own here.
  add_output_options(fk_cmd, filekey_out.out, nullptr, filekey_out.owner);
  fk_cmd->add_flag("--force", filekey_force,
                   "Refused: a file key that opens a key file is never "
                   "replaced (see rekey)");
  fk_cmd->callback([&] {
    chosen = [&] {
      // Tested before anything is written. As --force is a known option, its use gets this
      // explanation and not the parser's message about an unknown argument.
      if (filekey_force) {
        std::fprintf(stderr, "keldra-keys: generate-filekey never replaces a "
                     "file key, which may be all that opens an encrypted key "
                     "file; to give a key file a new file key, use rekey\n");
        return EXIT_USAGE;
      }
      return run_generate_filekey(filekey_out);
    };
  });

  CryptOptions encrypt, decrypt;
  // The tuples hold pointers, so the options parsed for each command land in encrypt and decrypt
  // themselves and not in a copy that ends with the loop.
  for (auto [name, options, help] :
       {std::tuple{"encrypt", &encrypt, "Encrypt a plain key file"},
        std::tuple{"decrypt", &decrypt, "Decrypt an encrypted key file"}}) {
    auto *cmd = app.add_subcommand(name, help);
    cmd->add_option("--in", options->in, "File to read (- for standard input)")
        ->required();
    add_output_options(cmd, options->out, &options->force, options->owner);
    // The shared helper leaves --out optional, as generate needs it; these two commands must be
    // told where to write.
    cmd->get_option("--out")->required();
    add_file_key_options(cmd, options->filekey);
    cmd->add_option("--plugin", options->plugin,
                    "keldra.so that checks the result");
    if (options == &encrypt) {
      // Names encrypt itself because options is gone by the time the stored function runs.
      cmd->callback([&] { chosen = [&] { return run_encrypt(encrypt); }; });
    } else {
      cmd->add_flag("--to-terminal", options->to_terminal,
                    "Let --out - show the keys on a terminal");
      cmd->callback([&] { chosen = [&] { return run_decrypt(decrypt); }; });
    }
  }

  AddOptions add;
  auto *add_cmd = app.add_subcommand(
      "add", "Add a new random key to a key file, keeping its encryption");
  add_key_file_options(add_cmd, add.file);
  // The same bounds that parse_id() sets for generate, so 0 and 4294967296 are refused.
  add_cmd->add_option("--id", add.id,
                      "The new key's id (default: one past the largest)")
      ->check(CLI::Range(1u, 4294967295u));
  add_cmd->add_option("--label", add.label,
                      "What the key is for, kept in its comment line");
  add_cmd->add_option("--bits", add.bits, "Key length")
      ->check(key_bits())
      ->capture_default_str();
  add_cmd->callback([&] { chosen = [&] { return run_add(add); }; });

  RekeyOptions rekey;
  auto *rekey_cmd = app.add_subcommand(
      "rekey", "Encrypt a key file under a new file key, with a fresh salt");
  add_key_file_options(rekey_cmd, rekey.file);
  // The current key keeps the plain names from add_key_file_options(); the new- prefix tells the
  // second key apart.
  add_file_key_options(rekey_cmd, rekey.new_filekey, "new-", "new ");
  rekey_cmd->add_flag("--to-plain", rekey.to_plain,
                      "Decrypt it for good instead: a plain key file");
  rekey_cmd->add_flag("--yes,-y", rekey.yes,
                      "Go on without asking: only the new file key opens it");
  rekey_cmd->add_option("--owner", rekey.owner,
                        "USER[:GROUP] to own a new file-key file");
  rekey_cmd->callback([&] { chosen = [&] { return run_rekey(rekey); }; });

  RemoveOptions remove;
  auto *remove_cmd = app.add_subcommand(
      "remove", "Retire a key: data under it can never be read again");
  add_key_file_options(remove_cmd, remove.file);
  remove_cmd->add_option("--id", remove.id, "The key to remove (never 1)")
      ->required()
      ->check(CLI::Range(1u, 4294967295u));
  remove_cmd->add_flag("--yes,-y", remove.yes, "Go on without asking");
  remove_cmd->callback([&] { chosen = [&] { return run_remove(remove); }; });

  EditOptions edit;
  auto *edit_cmd = app.add_subcommand(
      "edit", "Edit a key file's text in $VISUAL or $EDITOR, installed only "
              "if the server would load it");
  add_key_file_options(edit_cmd, edit.file);
  edit_cmd->add_flag("--yes,-y", edit.yes,
                     "Install a change that removes or alters keys without "
                     "asking");
  edit_cmd->callback([&] { chosen = [&] { return run_edit(edit); }; });

  RestoreOptions restore;
  auto *restore_cmd = app.add_subcommand(
      "restore", "Put a numbered backup back in its key file's place");
  add_key_file_options(restore_cmd, restore.file);
  restore_cmd->add_option("--backup", restore.backup,
                          "Which backup: N of NAME.~N~ (default: the newest)")
      ->check(CLI::Range(1ul, 999999999ul));
  // A backup may need a different file key than the present file, so it gets a source of its own
  // under the backup- prefix.
  add_file_key_options(restore_cmd, restore.backup_filekey, "backup-",
                       "backup's own (from before a rekey) ");
  restore_cmd->add_flag("--yes,-y", restore.yes, "Go on without asking");
  restore_cmd->callback([&] { chosen = [&] { return run_restore(restore); }; });

  DiffOptions diff;
  auto *diff_cmd = app.add_subcommand(
      "diff", "Compare two key files by id; exit 0 the same, 1 different, 2 "
              "trouble");
  // Names without dashes are positional, and the order of these two calls decides which file is
  // which: the first word is old, the second new.
  diff_cmd->add_option("old", diff.old_file, "The key file as it is")
      ->required();
  diff_cmd->add_option("new", diff.new_file, "The key file as it would be")
      ->required();
  add_file_key_options(diff_cmd, diff.filekey, "", "first file's ");
  add_file_key_options(diff_cmd, diff.new_filekey, "new-",
                       "second file's (default: the first's) ");
  diff_cmd->add_flag("--json", diff.json, "Print one JSON object");
  diff_cmd->add_option("--plugin", diff.plugin,
                       "keldra.so to load (default: the one installed with "
                       "this tool)");
  diff_cmd->callback([&] { chosen = [&] { return run_diff(diff); }; });

  // A word where the command goes that is no command is named, with the
  // commands there are.
  if (args.size() > 1 && args[1][0] != '-') {
    std::string known;
    bool found = false;
    for (const CLI::App *command :
         app.get_subcommands([](CLI::App *) { return true; })) {
      found = found || command->get_name() == args[1];
      // The separator goes before each name but the first.
      known += (known.empty() ? "" : ", ") + command->get_name();
    }
    if (!found) {
      std::fprintf(stderr, "keldra-keys: '%s' is not a command; the commands "
                   "are %s (keldra-keys --help)\n",
                   args[1].c_str(), known.c_str());
      return EXIT_USAGE;
    }
  }
  try {
    // The parser takes the arguments last first, without the program's name.
    std::reverse(args.begin(), args.end());
    // The reversal has put the program's name last, where pop_back() removes it: {keldra-keys,
    // list, --json} becomes {--json, list}.
    args.pop_back();
    app.parse(args);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // The status that exit() returns is dropped in favour of the tool's own.
    app.exit(e); // prints the message to stderr
    // diff's status 2 is its trouble too, as diff(1)'s.
    return EXIT_USAGE;
  }
  // Set before the command runs, so that the policy already names it when a change is made.
  policy.command = app.get_subcommands().front()->get_name();
  // The command's result becomes the exit status of the process.
  return chosen ? chosen() : EXIT_USAGE;
}
