// check and list: the server's answer about a key file, and what a person
// should know before the server is started with it.
#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "keyfile/file_key.h"
#include "keyfile/whole_file.h"
#include "tools/commands.h"
#include "tools/json_text.h"
#include "tools/key_file_text.h"
#include "tools/key_lines.h"
#include "tools/plugin_check.h"

namespace keldra_keys {

namespace {

struct Findings {
  LoadOutcome outcome;
  std::vector<std::string> warnings;
  bool loaded = false; // the plugin gave its verdict
};

void warn(Findings &findings, const std::vector<std::string> &warnings) {
  for (const std::string &w : warnings) {
    std::fprintf(stderr, "keldra-keys: warning: %s\n", w.c_str());
    findings.warnings.push_back(w);
  }
}

// Ids on more than one line: the server takes the last, silently.
std::vector<std::string> repeated_ids(std::string_view text) {
  std::map<uint32_t, std::vector<KeyLine>> by_id;
  for (const KeyLine &line : key_lines(text))
    by_id[line.id].push_back(line);
  std::vector<std::string> warnings;
  for (const auto &[id, lines] : by_id) {
    if (lines.size() < 2)
      continue;
    std::string where;
    for (size_t i = 0; i < lines.size(); ++i)
      where += (i == 0 ? "" : i + 1 == lines.size() ? " and " : ", ") +
               std::to_string(lines[i].line);
    bool differ = false;
    for (const KeyLine &line : lines)
      differ = differ || line.hex.size() != lines.back().hex.size() ||
               !std::equal(line.hex.begin(), line.hex.end(),
                           lines.back().hex.begin(), [](char a, char b) {
                             return (a | 0x20) == (b | 0x20);
                           });
    const std::string last = std::to_string(lines.back().line);
    warnings.push_back(
        (id == 1 ? "the system key, id 1, is replaced by line " + last +
                       " (it is on lines " + where + ")"
                 : "key " + std::to_string(id) + " is on lines " + where +
                       "; the server takes line " + last) +
        (differ ? ", and the keys differ: data under the others cannot be "
                  "read"
                : ", the same key each time"));
  }
  return warnings;
}

// The plugin's verdict on the file and the keys it serves among the ids
// that the text names; false after a refusal that has been said.
bool examine(const ReportOptions &options, Findings &findings) {
  const KeyFileOptions &file_options = options.file;
  warn(findings, permission_warnings("key file", file_options.filename,
                                     options.server_user));
  const FileKeySource &source = file_options.filekey;
  if (keyfile::names_file_key_file(source.filekey))
    warn(findings, permission_warnings("file-key file",
                                       source.filekey.substr(5),
                                       options.server_user));
  else if (!source.file.empty() && source.file != "-")
    warn(findings, permission_warnings("file-key file", source.file,
                                       options.server_user));

  KeyFileText file;
  std::string error;
  if (!read_key_file_text(file_options.filename, source, file, error)) {
    std::fprintf(stderr, "keldra-keys: %s\n", error.c_str());
    return false;
  }
  findings.warnings.insert(findings.warnings.end(),
                           file.file_key.warnings().begin(),
                           file.file_key.warnings().end());
  // The tool reads the text as the plugin will; the plugin's own reports
  // are the ones shown.
  keldra::KeyStore store;
  if (parse_key_text(file.text.view(), file_options.filename, store, false))
    warn(findings, repeated_ids(file.text.view()));
  std::vector<uint32_t> ids;
  for (const keldra::keyentry &entry : store)
    ids.push_back(entry.id);

  LoadSettings settings{file_options.plugin, file_options.filename,
                        file.file_key.setting(), file_options.algorithm};
  findings.outcome = load_through_plugin(settings, ids, !options.json);
  if (!findings.outcome.plugin_opened)
    return false;
  // What is listed must be what the plugin loaded.
  keyfile::SecretString again;
  if (!keyfile::read_whole_file(file_options.filename, again, error) ||
      again.view() != file.bytes.view()) {
    std::fprintf(stderr, "keldra-keys: '%s' changed while it was checked; "
                 "check it again\n", file_options.filename.c_str());
    return false;
  }
  findings.loaded = true;
  return true;
}

std::string plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string keys_json(const std::vector<minihost::ServedKey> &keys) {
  std::vector<std::string> items;
  for (const auto &key : keys)
    items.push_back(json_object({{"id", json_number(key.id)},
                                 {"bits", json_number(key.length * 8)},
                                 {"version", json_number(1)}}));
  return json_array(items);
}

void print_json(const ReportOptions &options, const Findings &findings) {
  const LoadOutcome &o = findings.outcome;
  const bool system_key = std::any_of(o.keys.begin(), o.keys.end(),
                                      [](const auto &k) { return k.id == 1; });
  std::printf("%s\n",
              json_object({{"file", json_string(options.file.filename)},
                           {"plugin", json_string(o.plugin_path)},
                           {"accepted", json_bool(findings.loaded &&
                                                  o.accepted)},
                           {"keys", keys_json(o.keys)},
                           {"system_key", json_bool(system_key)},
                           {"warnings", json_strings(findings.warnings)},
                           {"reports", json_strings(o.log_lines)}})
                  .c_str());
}

int status_of(const ReportOptions &options, const Findings &findings) {
  if (!findings.loaded || !findings.outcome.accepted)
    return EXIT_REFUSED;
  return options.strict && !findings.warnings.empty() ? EXIT_REFUSED : EXIT_OK;
}

} // namespace

int run_check(const ReportOptions &options) {
  Findings findings;
  const bool examined = examine(options, findings);
  if (options.json) {
    print_json(options, findings);
    return status_of(options, findings);
  }
  if (!examined)
    return EXIT_REFUSED;
  const LoadOutcome &outcome = findings.outcome;
  if (!outcome.accepted) {
    std::printf("refused: the server would not start with this key file\n");
    return EXIT_REFUSED;
  }
  // A few lengths among thousands of keys.
  std::vector<unsigned int> bits;
  bool system_key = false;
  for (const auto &key : outcome.keys) {
    if (std::find(bits.begin(), bits.end(), key.length * 8) == bits.end())
      bits.push_back(key.length * 8);
    system_key = system_key || key.id == 1;
  }
  std::sort(bits.begin(), bits.end());
  std::string lengths;
  for (unsigned int b : bits)
    lengths += (lengths.empty() ? "" : ", ") + std::to_string(b);
  std::printf("plugin: %s\n", outcome.plugin_path.c_str());
  std::printf("accepted: %s\n",
              plural(outcome.keys.size(), "key", "keys").c_str());
  std::printf("ids: %s\n", minihost::id_ranges(outcome.keys).c_str());
  std::printf("lengths: %s bits\n", lengths.c_str());
  std::printf("system key (id 1): %s\n", system_key ? "present" : "missing");
  if (!findings.warnings.empty())
    std::printf("warnings: %zu\n", findings.warnings.size());
  return status_of(options, findings);
}

int run_list(const ReportOptions &options) {
  Findings findings;
  const bool examined = examine(options, findings);
  if (options.json) {
    print_json(options, findings);
    return status_of(options, findings);
  }
  if (!examined || !findings.outcome.accepted)
    return EXIT_REFUSED;
  if (!options.no_legend)
    std::printf("%10s  %s\n", "key id", "bits");
  for (const auto &key : findings.outcome.keys)
    std::printf("%10u  %u\n", key.id, key.length * 8);
  return status_of(options, findings);
}

} // namespace keldra_keys
