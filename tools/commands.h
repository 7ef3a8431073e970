// The subcommands of keldra-keys. Each returns the tool's exit status and
// writes its messages to stderr.
#ifndef KELDRA_TOOLS_COMMANDS_H
#define KELDRA_TOOLS_COMMANDS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/plugin_check.h"

namespace keldra_keys {

constexpr int EXIT_OK = 0;
constexpr int EXIT_REFUSED = 1; // the key file is refused, or a step failed
constexpr int EXIT_USAGE = 2;

int run_check(const LoadSettings &settings);
int run_list(const LoadSettings &settings);

struct GenerateOptions {
  std::string ids;
  unsigned int bits = 256;
  std::string out; // empty: standard output
  bool force = false;
};
int run_generate(const GenerateOptions &options);
int run_generate_filekey(const std::string &out, bool force);

struct CryptOptions {
  std::string in, out, filekey, plugin;
  bool force = false;
};
int run_encrypt(const CryptOptions &options);
int run_decrypt(const CryptOptions &options);

struct AddOptions {
  LoadSettings settings;
  uint32_t id = 0; // 0: the next id after the largest
  unsigned int bits = 256;
};
int run_add(const AddOptions &options);

// Writes `bytes` to `path` whole and safely, refusing to replace a file
// unless `force`. EXIT_OK or EXIT_REFUSED, with the message said.
int write_new_file(const std::string &path, std::string_view bytes,
                   bool force);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_COMMANDS_H
