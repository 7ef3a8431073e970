// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/filekey/inline_secrets.h"

#include <cstring>
#include <deque>

#include "keyfile/file_key_setting.h"

namespace keldra_keys {

namespace {

// Swaps inline key values in the arguments for numbered placeholders, and turns a placeholder back
// into its key later. take_inline_secrets walks argv and passes option values to take, which
// stores a key in one process-wide deque and writes its index into the text. inline_secret reads
// that index to find the entry, so the swap must come first.
constexpr char PLACEHOLDER[] = "<inline file key ";

// A deque, so that the secrets never move once taken.
std::deque<keldra::SecretString> &secrets() {
  static std::deque<keldra::SecretString> taken;
  return taken;
}

bool is_secret_option(const char *arg, size_t &name_length) {
  for (const char *option : SECRET_OPTIONS) {
    const size_t n = strlen(option);
    // The name must end here: --filekey and --filekey=K match, --filekeys does not.
    if (strncmp(arg, option, n) == 0 && (arg[n] == '\0' || arg[n] == '=')) {
      name_length = n;
      return true;
    }
  }
  return false;
}

// Takes the value at `value` if it is an inline secret; the placeholder.
std::string take(char *value) {
  if (keyfile::names_file_key_file(value))
    return value;
  secrets().emplace_back(value);
  memset(value, 'x', strlen(value));
  return PLACEHOLDER + std::to_string(secrets().size() - 1) + ">";
}

} // namespace

std::vector<std::string> take_inline_secrets(int argc, char **argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    size_t name_length = 0;
    if (i > 0 && strcmp(argv[i], "--") == 0) {
      // From "--" on, arguments pass unchanged, the "--" included.
      for (; i < argc; ++i)
        args.emplace_back(argv[i]);
      break;
    }
    if (i == 0 || !is_secret_option(argv[i], name_length)) {
      args.emplace_back(argv[i]);
      continue;
    }
    if (argv[i][name_length] == '=') {
      args.push_back(std::string(argv[i], name_length) + "=" +
                     take(argv[i] + name_length + 1));
    } else {
      args.emplace_back(argv[i]);
      // An option given last has no value to take and goes on alone.
      if (i + 1 < argc)
        args.push_back(take(argv[++i]));
    }
  }
  return args;
}

const keldra::SecretString *inline_secret(const std::string &value) {
  const size_t n = sizeof PLACEHOLDER - 1;
  if (value.compare(0, n, PLACEHOLDER) != 0)
    return nullptr;
  // Parsing stops at the closing bracket: "<inline file key 0>" gives 0.
  const size_t index = std::stoul(value.substr(n));
  return index < secrets().size() ? &secrets()[index] : nullptr;
}

} // namespace keldra_keys
