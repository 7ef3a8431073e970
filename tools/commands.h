// The subcommands of keldra-keys. Each returns the tool's exit status and
// writes its messages to stderr.
#ifndef KELDRA_TOOLS_COMMANDS_H
#define KELDRA_TOOLS_COMMANDS_H

#include <cstdint>
#include <string>

#include "tools/file_key_input.h"

namespace keldra_keys {

constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 1; // the key file is refused, or a step failed
constexpr int EXIT_USAGE = 2;

// A key file and how the server would be set to load it.
struct KeyFileOptions {
  std::string filename;
  FileKeySource filekey;
  std::string algorithm = "aes_cbc";
  std::string plugin; // keldra.so; empty for the installed one
};

int run_check(const KeyFileOptions &options);
int run_list(const KeyFileOptions &options);

struct GenerateOptions {
  std::string ids;
  unsigned int bits = 256;
  std::string out = "-";
  bool force = false;
  std::string owner;
  std::string plugin;
};
int run_generate(const GenerateOptions &options);

struct FileKeyOutOptions {
  std::string out = "-";
  std::string owner;
};
int run_generate_filekey(const FileKeyOutOptions &options);

struct CryptOptions {
  std::string in, out;
  FileKeySource filekey;
  bool force = false;
  std::string owner;
  std::string plugin;
};
int run_encrypt(const CryptOptions &options);
int run_decrypt(const CryptOptions &options);

struct AddOptions {
  KeyFileOptions file;
  uint32_t id = 0; // 0: the next id after the largest
  unsigned int bits = 256;
};
int run_add(const AddOptions &options);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_COMMANDS_H
