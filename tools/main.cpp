// keldra-keys: makes, changes and checks Keldra key files, and asks the real
// keldra.so, loaded as a server loads it, whether it accepts them.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <malloc.h>

#include "tools/commands.h"

using namespace keldra_keys;

namespace {

void add_load_options(CLI::App *command, LoadSettings &settings) {
  command->add_option("--filename", settings.filename, "The key file")
      ->required();
  command->add_option("--filekey", settings.filekey,
                      "Its file key, or FILE:path of a file that holds it");
  command->add_option("--algorithm", settings.algorithm,
                      "encryption_algorithm for the plugin")
      ->check(CLI::IsMember({"aes_cbc", "aes_ctr"}));
  command->add_option("--plugin", settings.plugin,
                      "keldra.so to load (default: the installed one)");
}

CLI::Validator key_bits() { return CLI::IsMember({128u, 192u, 256u}); }

} // namespace

int main(int argc, char **argv) {
  // Key files are read and decrypted more than once here, into blocks of up
  // to a megabyte: keeping such blocks in the heap for reuse spares mapping
  // fresh pages for each.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  CLI::App app{"keldra-keys: make, change and check Keldra key files"};
  app.require_subcommand(1);
  int status = EXIT_OK;

  LoadSettings check;
  auto *check_cmd = app.add_subcommand(
      "check", "Load a key file as the server would and say what it serves");
  add_load_options(check_cmd, check);
  check_cmd->callback([&] { status = run_check(check); });

  LoadSettings list;
  auto *list_cmd =
      app.add_subcommand("list", "List the key ids and lengths a file serves");
  add_load_options(list_cmd, list);
  list_cmd->callback([&] { status = run_list(list); });

  GenerateOptions generate;
  auto *gen_cmd =
      app.add_subcommand("generate", "Make a key file of new random keys");
  gen_cmd->add_option("--ids", generate.ids, "Key ids, as 1-16,20")
      ->required();
  gen_cmd->add_option("--bits", generate.bits, "Key length")
      ->check(key_bits());
  gen_cmd->add_option("--out", generate.out,
                      "File to write (mode 0600; default: standard output)");
  gen_cmd->add_flag("--force", generate.force, "Replace an existing file");
  gen_cmd->callback([&] { status = run_generate(generate); });

  std::string filekey_out;
  bool filekey_force = false;
  auto *fk_cmd = app.add_subcommand(
      "generate-filekey", "Make a strong file key for the FILE: form");
  fk_cmd->add_option("--out", filekey_out,
                     "File to write (mode 0600; default: standard output)");
  fk_cmd->add_flag("--force", filekey_force, "Replace an existing file");
  fk_cmd->callback(
      [&] { status = run_generate_filekey(filekey_out, filekey_force); });

  CryptOptions encrypt, decrypt;
  for (auto [name, options, help] :
       {std::tuple{"encrypt", &encrypt, "Encrypt a plain key file"},
        std::tuple{"decrypt", &decrypt, "Decrypt an encrypted key file"}}) {
    auto *cmd = app.add_subcommand(name, help);
    cmd->add_option("--in", options->in, "File to read")->required();
    cmd->add_option("--out", options->out, "File to write (mode 0600)")
        ->required();
    cmd->add_option("--filekey", options->filekey,
                    "The file key, or FILE:path of a file that holds it")
        ->required();
    cmd->add_flag("--force", options->force, "Replace an existing file");
    if (options == &encrypt) {
      cmd->add_option("--plugin", options->plugin,
                      "keldra.so that checks the text first");
      cmd->callback([&] { status = run_encrypt(encrypt); });
    } else {
      cmd->callback([&] { status = run_decrypt(decrypt); });
    }
  }

  AddOptions add;
  auto *add_cmd = app.add_subcommand(
      "add", "Add a new random key to a key file, keeping its encryption");
  add_load_options(add_cmd, add.settings);
  add_cmd->add_option("--id", add.id,
                      "The new key's id (default: one past the largest)")
      ->check(CLI::Range(1u, 4294967295u));
  add_cmd->add_option("--bits", add.bits, "Key length")->check(key_bits());
  add_cmd->callback([&] { status = run_add(add); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    app.exit(e); // prints the message to stderr
    return EXIT_USAGE;
  }
  return status;
}
