// check and list: the server's answer about a key file, and what a person
// should know before the server is started with it.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <map>
#include <vector>

#include "keyfile/file_key.h"
#include "keyfile/whole_file.h"
#include "tools/commands.h"
#include "tools/json_text.h"
#include "tools/key_file_text.h"
#include "tools/key_lines.h"
#include "tools/key_metadata.h"
#include "keyfile/backups.h"
#include "keyfile/safe_write.h"
#include "tools/plugin_check.h"

namespace keldra_keys {

namespace {

struct BackupState {
  std::string file;
  bool loads;
};

struct Findings {
  LoadOutcome outcome;
  std::vector<std::string> warnings;
  bool loaded = false; // the plugin gave its verdict
  std::map<uint32_t, KeyMetadata> metadata;
  std::vector<BackupState> backups;
};

constexpr std::time_t DAY = 24 * 60 * 60;

// Whole days since `made`.
long age_in_days(std::time_t made) {
  return static_cast<long>((std::time(nullptr) - made) / DAY);
}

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
// that the text names, and, `with_backups`, whether each backup loads; false
// after a refusal that has been said.
bool examine(const ReportOptions &options, bool with_backups,
             Findings &findings) {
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
  if (parse_key_text(file.text.view(), file_options.filename, store, false)) {
    warn(findings, repeated_ids(file.text.view()));
    findings.metadata = key_metadata(file.text.view());
  }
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

  std::vector<std::string> old;
  for (const auto &key : findings.outcome.keys) {
    auto m = findings.metadata.find(key.id);
    if (options.max_age_days < 0 || m == findings.metadata.end() ||
        m->second.made == 0)
      continue;
    if (std::time(nullptr) - m->second.made >=
        static_cast<std::time_t>(options.max_age_days) * DAY)
      old.push_back("key " + std::to_string(key.id) + " was made " +
                    m->second.made_text + " (" +
                    std::to_string(age_in_days(m->second.made)) +
                    " days ago), at or past --max-age " +
                    std::to_string(options.max_age_days) +
                    "; add a new key for new data");
  }
  warn(findings, old);

  // Backups beside the file, each loaded with the same file key.
  std::string target;
  if (with_backups &&
      keyfile::follow_links(file_options.filename, target, error)) {
    const unsigned int count = keyfile::count_backups(target);
    for (unsigned int n = 1; n <= count; ++n) {
      LoadSettings backup = settings;
      backup.filename = keyfile::backup_path(target, n);
      findings.backups.push_back(
          {backup.filename, load_through_plugin(backup, {}, false).accepted});
    }
  }
  return true;
}

std::string plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string keys_json(const Findings &findings) {
  std::vector<std::string> items;
  for (const auto &key : findings.outcome.keys) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"id", json_number(key.id)},
        {"bits", json_number(key.length * 8)},
        {"version", json_number(1)},
        {"made", "null"},
        {"age_days", "null"},
        {"label", "null"}};
    auto m = findings.metadata.find(key.id);
    if (m != findings.metadata.end()) {
      if (m->second.made != 0) {
        fields[3].second = json_string(m->second.made_text);
        fields[4].second = std::to_string(age_in_days(m->second.made));
      }
      if (!m->second.label.empty())
        fields[5].second = json_string(m->second.label);
    }
    items.push_back(json_object(fields));
  }
  return json_array(items);
}

std::string backups_json(const Findings &findings) {
  std::vector<std::string> items;
  for (const BackupState &b : findings.backups)
    items.push_back(json_object(
        {{"file", json_string(b.file)}, {"loads", json_bool(b.loads)}}));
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
                           {"keys", keys_json(findings)},
                           {"system_key", json_bool(system_key)},
                           {"backups", backups_json(findings)},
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
  const bool examined = examine(options, true, findings);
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
  size_t loading = 0;
  for (const BackupState &b : findings.backups)
    loading += b.loads ? 1 : 0;
  std::printf("backups: %zu", findings.backups.size());
  if (!findings.backups.empty())
    std::printf(", %zu of them load%s with this file key", loading,
                loading == 1 ? "s" : "");
  std::printf("\n");
  for (const BackupState &b : findings.backups)
    if (!b.loads)
      std::printf("  %s does not load with this file key\n", b.file.c_str());
  if (!findings.warnings.empty())
    std::printf("warnings: %zu\n", findings.warnings.size());
  return status_of(options, findings);
}

int run_list(const ReportOptions &options) {
  Findings findings;
  const bool examined = examine(options, false, findings);
  if (options.json) {
    print_json(options, findings);
    return status_of(options, findings);
  }
  if (!examined || !findings.outcome.accepted)
    return EXIT_REFUSED;
  if (!options.no_legend)
    std::printf("%10s  %4s  %8s  %s\n", "key id", "bits", "age", "label");
  for (const auto &key : findings.outcome.keys) {
    std::string age = "unknown", label;
    auto m = findings.metadata.find(key.id);
    if (m != findings.metadata.end()) {
      if (m->second.made != 0)
        age = std::to_string(age_in_days(m->second.made)) + "d";
      label = m->second.label;
    }
    std::printf("%10u  %4u  %8s  %s\n", key.id, key.length * 8, age.c_str(),
                label.c_str());
  }
  return status_of(options, findings);
}

} // namespace keldra_keys
