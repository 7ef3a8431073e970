// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// check and list: the server's answer about a key file, and what a person
// should know before the server is started with it.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "keyfile/container.h"
#include "keyfile/numbered_backups.h"
#include "keyfile/owners.h"
#include "keyfile/path_walk.h"
#include "keyfile/whole_file.h"
#include "tools/check_metrics.h"
#include "tools/commands.h"
#include "tools/file_change.h"
#include "tools/json_text.h"
#include "tools/key_file_text.h"
#include "tools/key_lines.h"
#include "tools/key_metadata.h"
#include "tools/plugin_check.h"

namespace keldra_keys {

namespace {

struct BackupState {
  std::string file;
  unsigned long number;
  bool loads;
  std::string problem; // why it is no backup, or empty
  bool sealed = false; // a container, which another file key may open
  bool loaded = false; // one of the newest, given to the plugin
};

// The backups loaded through the plugin, newest first: each load costs as
// much as the check of the file itself, and the newest are the ones a
// restore would want. The rest are counted.
constexpr size_t BACKUPS_LOADED = 16;

struct Findings {
  LoadOutcome outcome;
  std::vector<std::string> warnings;
  std::string failure; // why there is no verdict, or empty
  bool usage_error = false; // the failure lies in the command line
  bool loaded = false; // the plugin gave its verdict
  MetadataIndex metadata;
  std::vector<BackupState> backups;
  bool backups_known = true; // false when the folder could not be listed
  uint32_t newest_id = 0; // the newest key by its date; 0 where none has one
};

constexpr std::time_t DAY = 24 * 60 * 60;
// A clock that runs a little ahead is no future date.
constexpr std::time_t CLOCK_SLACK = 5 * 60;

// Whole days since `made`.
long age_in_days(std::time_t made) {
  // The division drops the fraction: 47 hours give 1 day. A date a few minutes ahead, within
  // CLOCK_SLACK, gives 0 and not -1.
  return static_cast<long>((std::time(nullptr) - made) / DAY);
}

// Said at once for the person, and kept because the JSON, the count at the end and --strict need
// them later.
void warn(Findings &findings, const std::vector<std::string> &warnings) {
  for (const std::string &w : warnings) {
    say_warning(w);
    findings.warnings.push_back(w);
  }
}

// What to tell the person about a file the server reads as `server_user`
// (empty when not known): a kind of file that is not regular, a mode that
// lets others read it, an owner the server is not, other names.
std::vector<std::string> file_warnings(const std::string &what,
                                       const std::string &path,
                                       const struct stat &st,
                                       const std::string &server_user) {
  std::vector<std::string> warnings;
  const std::string named = "the " + what + " '" + path + "'";
  if (!S_ISREG(st.st_mode)) {
    warnings.push_back(named + " is " + keyfile::kind_of(st) +
                       ", not a regular file");
    return warnings;
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    warnings.push_back(named + " can be read by " +
                       ((st.st_mode & S_IROTH) != 0 ? "others" : "its group") +
                       " (mode " + mode_text(st.st_mode) +
                       "); make it readable by the server alone: chmod 600 '" +
                       path + "'");
  if (st.st_nlink > 1)
    warnings.push_back(named + " has " + std::to_string(st.st_nlink - 1) +
                       " other name" + (st.st_nlink > 2 ? "s" : "") +
                       " (hard links); a change made through one name leaves "
                       "the others with the old content");
  if (!server_user.empty()) {
    const struct passwd *pw = getpwnam(server_user.c_str());
    // A file of other names is not to be given away: chown would give the
    // others too.
    if (pw != nullptr && pw->pw_uid != st.st_uid)
      warnings.push_back(named + " is owned by " +
                         keyfile::user_name(st.st_uid) + ", not by " +
                         server_user + ", the server's user, who may then be "
                         "unable to read it" +
                         (st.st_nlink > 1
                              ? "; give the server a copy of its own"
                              : ": chown " + server_user + " '" + path + "'"));
  }
  return warnings;
}

// Which chown would make the key file and its file-key file one user's,
// either way: ": chown ..., or chown ...". A file of other names is never
// given away by it, since chown would give its other names too.
std::string ownership_advice(const std::string &file_name,
                             const struct stat &file_st,
                             const std::string &key_path,
                             const struct stat &key_st) {
  const std::string file_owner = keyfile::user_name(file_st.st_uid);
  const std::string key_owner = keyfile::user_name(key_st.st_uid);
  std::vector<std::string> ways;
  if (key_st.st_nlink == 1)
    ways.push_back("chown " + file_owner + " '" + key_path +
                   "' if the server runs as " + file_owner);
  if (file_st.st_nlink == 1)
    ways.push_back("chown " + key_owner + " '" + file_name +
                   "' if it runs as " + key_owner);
  if (ways.empty())
    return "";
  return ": " + ways[0] + (ways.size() > 1 ? ", or " + ways[1] : "") +
         " (--server-user USER says which)";
}

// Whether `path` is a credential that systemd put in this service's
// credentials folder: its owner and mode are systemd's to choose (and its
// to keep from others), and the folder lasts only while the service runs,
// so there is nothing to tell about them.
bool loaded_by_systemd(const std::string &path) {
  const char *folder = std::getenv("CREDENTIALS_DIRECTORY");
  if (folder == nullptr || folder[0] != '/')
    return false;
  // The slash at the end keeps a sibling out: with /run/creds as the folder, /run/creds2/key does
  // not match. The second test wants no further slash, so only a file directly in the folder
  // counts, not /run/creds/a/key.
  std::string prefix = folder;
  if (prefix.back() != '/')
    prefix += '/';
  return path.compare(0, prefix.size(), prefix) == 0 &&
         path.find('/', prefix.size()) == std::string::npos;
}

// Ids on more than one line: the server takes the last, silently. Only
// where some id repeats (more lines than ids) are the lines ordered by id.
std::vector<std::string> repeated_ids(const std::vector<KeyLine> &all,
                                      size_t ids) {
  std::vector<std::string> warnings;
  if (all.size() <= ids)
    return warnings;
  std::vector<uint32_t> order(all.size());
  for (uint32_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    return all[x].id < all[y].id;
  });
  for (size_t from = 0; from < order.size();) {
    size_t to = from + 1;
    while (to < order.size() && all[order[to]].id == all[order[from]].id)
      ++to;
    if (to - from > 1) {
      const uint32_t id = all[order[from]].id;
      const KeyLine &winner = all[order[to - 1]];
      std::string where;
      bool differ = false;
      for (size_t i = from; i < to; ++i) {
        const KeyLine &line = all[order[i]];
        where += (i == from ? "" : i + 1 == to ? " and " : ", ") +
                 std::to_string(line.line);
        differ = differ || line.hex.size() != winner.hex.size() ||
                 !std::equal(line.hex.begin(), line.hex.end(),
                             winner.hex.begin(), [](char a, char b) {
                               return (a | 0x20) == (b | 0x20);
                             });
      }
      const std::string last = std::to_string(winner.line);
      warnings.push_back(
          (id == 1 ? "the system key, id 1, is replaced by line " + last +
                         " (it is on lines " + where + ")"
                   : "key " + std::to_string(id) + " is on lines " + where +
                         "; the server takes line " + last) +
          (differ ? ", and the keys differ: data under the others cannot be "
                    "read"
                  : ", the same key each time"));
    }
    from = to;
  }
  return warnings;
}

// The number of the text's last line where it holds only blanks (spaces,
// tabs, CRs) and no line end, which the server refuses though a blank line
// before a line end is fine; 0 for none.
unsigned int blank_last_line(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  const size_t end = text.rfind('\n');
  const std::string_view last =
      end == std::string_view::npos ? text : text.substr(end + 1);
  if (last.empty() || last.find_first_not_of(" \t\r\v\f") !=
                          std::string_view::npos)
    return 0;
  return static_cast<unsigned int>(
      std::count(text.begin(), text.end(), '\n') + 1);
}

// Dates in the future, and, with --max-age, a newest key past it: the time
// to add a key for new data. Old keys kept for old data fail nothing.
void judge_ages(const ReportOptions &options, Findings &findings) {
  const std::time_t now = std::time(nullptr);
  std::time_t newest = 0;
  std::vector<std::string> warnings;
  for (const auto &key : findings.outcome.keys) {
    const KeyMetadata *m = findings.metadata.find(key.id);
    if (m == nullptr)
      continue;
    if (m->made == 0) {
      // Said, not moved to the day a calendar would make of it.
      warnings.push_back("key " + std::to_string(key.id) +
                         "'s comment line gives the time '" +
                         m->made_text +
                         "', which is none (YYYY-MM-DDTHH:MM:SSZ, UTC); its "
                         "age is unknown");
      continue;
    }
    if (m->made > now + CLOCK_SLACK) {
      warnings.push_back("key " + std::to_string(key.id) +
                         " says it was made " + m->made_text +
                         ", in the future; its age is unknown");
      continue;
    }
    if (m->made >= newest) {
      newest = m->made;
      findings.newest_id = key.id;
    }
  }
  if (options.max_age_days >= 0) {
    if (findings.newest_id == 0)
      warnings.push_back("no key of '" + options.file.filename +
                         "' has a date in its comment line, so --max-age "
                         "cannot tell the age of the newest");
    else if (now - newest >=
             static_cast<std::time_t>(options.max_age_days) * DAY)
      warnings.push_back(
          "the newest key, " + std::to_string(findings.newest_id) +
          ", was made " + std::to_string(age_in_days(newest)) +
          " days ago, at or past --max-age " +
          std::to_string(options.max_age_days) +
          ": add a key for new data (keldra-keys add)");
  }
  warn(findings, warnings);
}

// Backups beside the file, each opened as listed and loaded with the same
// file key; anything at a backup's name that is no backup is named.
void examine_backups(const KeyFileText &file, const LoadSettings &settings,
                     Findings &findings) {
  keyfile::PathSpot spot;
  std::string error;
  if (file.name == "standard input" ||
      !keyfile::locate(file.name, keyfile::LastLink::follow, spot, error))
    return;
  std::vector<keyfile::Backup> backups;
  if (!keyfile::list_backups(spot, file.st.st_uid, backups, error)) {
    findings.backups_known = false;
    warn(findings, {"the backups of '" + file.name + "' can't be told: " +
                    error});
    return;
  }
  size_t loaded = 0;
  for (const keyfile::Backup &b : backups) {
    const keyfile::PathSpot at = keyfile::beside(spot, b.name);
    BackupState state{at.given, b.number, false, b.problem};
    keldra::UniqueFd fd(-1);
    struct stat st {};
    if (state.problem.empty() && loaded >= BACKUPS_LOADED) {
      findings.backups.push_back(state);
      continue;
    }
    if (state.problem.empty() &&
        keyfile::open_in_spot(at, O_RDONLY, false, fd, st, error) &&
        st.st_ino == b.st.st_ino) {
      LoadSettings backup = settings;
      backup.filename = "/proc/self/fd/" + std::to_string(fd.get());
      backup.shown = at.given;
      state.loads = load_through_plugin(backup, {}, false).accepted;
      state.loaded = true;
      ++loaded;
      char head[keyfile::CONTAINER_HEADER];
      const ssize_t n = pread(fd.get(), head, sizeof head, 0);
      state.sealed =
          n > 0 && keyfile::is_container(std::string_view(head, size_t(n)));
    } else if (state.problem.empty()) {
      state.problem = "changed as it was looked at";
    }
    findings.backups.push_back(state);
  }
}

// The plugin's verdict on the file and the keys it serves among the ids
// that the text names, and, `with_backups`, whether each backup loads; false
// after a refusal that has been said.
bool examine(const ReportOptions &options, bool with_backups,
             Findings &findings) {
  const KeyFileOptions &file_options = options.file;
  if (file_options.filename == "-" &&
      file_options.filekey.reads_standard_input()) {
    findings.failure = "--filename - and the file key both name standard "
                       "input, which can give only one of them; give the file "
                       "key another way (--filekey-file FILE, or "
                       "--filekey-fd 3 with 3< FILE)";
    findings.usage_error = true;
    return false;
  }
  if (!options.server_user.empty() &&
      getpwnam(options.server_user.c_str()) == nullptr) {
    findings.failure = "there is no user '" + options.server_user + "'";
    findings.usage_error = true;
    return false;
  }
  KeyFileText file;
  std::string error;
  if (!read_key_file_bytes(file_options.filename, file, error)) {
    findings.failure = error;
    findings.usage_error = file.missing;
    return false;
  }
  if (file.name != "standard input")
    warn(findings, file_warnings("key file", file.name, file.st,
                                 options.server_user));
  const bool wants_key = file.encrypted || file_options.filekey.given();
  if (wants_key &&
      !obtain_file_key(file_options.filekey, "'" + file.name + "'",
                       file.encrypted, false, file.file_key, error)) {
    findings.failure = error;
    findings.usage_error = file.file_key.usage_error();
    return false;
  }
  findings.warnings.insert(findings.warnings.end(),
                           file.file_key.warnings().begin(),
                           file.file_key.warnings().end());
  const auto &key_st = file.file_key.stored_status();
  if (key_st && !loaded_by_systemd(file.file_key.stored_path())) {
    const std::string &key_path = file.file_key.stored_path();
    warn(findings,
         file_warnings("file-key file", key_path, *key_st, options.server_user));
    // With the server's user given, each file's own warning names it;
    // without, either file may be the one to change.
    if (file.name != "standard input" && key_st->st_uid != file.st.st_uid &&
        options.server_user.empty()) {
      const std::string file_owner = keyfile::user_name(file.st.st_uid);
      const std::string key_owner = keyfile::user_name(key_st->st_uid);
      warn(findings,
           {"the key file '" + file.name + "' is owned by " + file_owner +
            " and its file-key file '" + key_path + "' by " + key_owner +
            "; the server reads both as one user, so both must be its own" +
            ownership_advice(file.name, file.st, key_path, *key_st)});
    }
  }
  // The tool reads the text as the plugin will; the plugin's own reports
  // are the ones shown.
  std::string why;
  keldra::KeyStore store;
  if (!file.too_large &&
      open_key_file_text(file.file_key.key().view(), file, why) &&
      parse_key_text(file.text.view(), file.name, store, false)) {
    // One pass over the text: its key lines, for the repeated ids and the
    // metadata both.
    const std::vector<KeyLine> lines = key_lines(file.text.view());
    warn(findings, repeated_ids(lines, store.count()));
    findings.metadata =
        key_metadata(file.text.view(), lines, lines.size() > store.count());
  }
  std::vector<uint32_t> ids;
  for (const keldra::keyentry &entry : store)
    ids.push_back(entry.id);

  LoadSettings settings{file_options.plugin, file.descriptor_path(),
                        file.name, file.file_key.setting(),
                        file_options.algorithm};
  findings.outcome = load_through_plugin(settings, ids, !options.json);
  if (!findings.outcome.plugin_opened || !findings.outcome.failure.empty()) {
    findings.failure = findings.outcome.failure;
    return false;
  }
  if (const unsigned int line = !findings.outcome.accepted && !file.too_large
                                    ? blank_last_line(file.text.view())
                                    : 0)
    warn(findings, {"the last line of '" + file.name + "', line " +
                    std::to_string(line) + ", holds only blanks and no line "
                    "end, which the server refuses (a blank line is fine "
                    "only before a line end): remove the blanks, or end the "
                    "line (keldra-keys edit)"});
  // What is listed must be what the plugin loaded.
  keyfile::SecretString again;
  if (!file.too_large &&
      (lseek(file.fd.get(), 0, SEEK_SET) != 0 ||
       !keyfile::read_whole_fd(file.fd.get(), file.name, again, error) ||
       again.view() != file.bytes.view())) {
    findings.failure = "'" + file.name + "' changed while it was checked; "
                       "check it again";
    return false;
  }
  findings.loaded = true;
  judge_ages(options, findings);
  if (with_backups)
    examine_backups(file, settings, findings);
  return true;
}

// Zero takes the plural: "0 keys", "1 key", "2 keys".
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
        {"label", "null"},
        {"newest", json_bool(key.id == findings.newest_id)}};
    const KeyMetadata *m = findings.metadata.find(key.id);
    if (m != nullptr) {
      if (m->made != 0) {
        fields[3].second = json_string(m->made_text);
        // A date in the future gives no age, as list says "unknown".
        if (m->made <= std::time(nullptr) + CLOCK_SLACK)
          fields[4].second = std::to_string(age_in_days(m->made));
      }
      if (!m->label.empty())
        fields[5].second = json_string(m->label);
    }
    items.push_back(json_object(fields));
  }
  return json_array(items);
}

std::string backups_json(const Findings &findings) {
  std::vector<std::string> items;
  for (const BackupState &b : findings.backups)
    items.push_back(json_object(
        {{"file", json_string(b.file)},
         {"number", json_number(b.number)},
         {"loads", b.loaded ? json_bool(b.loads) : "null"},
         {"problem", b.problem.empty() ? "null" : json_string(b.problem)}}));
  return json_array(items);
}

void print_json(const ReportOptions &options, const Findings &findings) {
  const LoadOutcome &o = findings.outcome;
  const bool system_key = std::any_of(o.keys.begin(), o.keys.end(),
                                      [](const auto &k) { return k.id == 1; });
  std::printf(
      "%s\n",
      json_object({{"file", options.file.filename.empty()
                                ? "null"
                                : json_string(options.file.filename)},
                   {"plugin", o.plugin_path.empty()
                                  ? "null"
                                  : json_string(o.plugin_path)},
                   {"accepted", json_bool(findings.loaded && o.accepted)},
                   {"error", findings.failure.empty()
                                 ? "null"
                                 : json_string(findings.failure)},
                   {"keys", keys_json(findings)},
                   {"system_key", json_bool(system_key)},
                   {"backups", findings.backups_known
                                   ? backups_json(findings)
                                   : "null"},
                   {"warnings", json_strings(findings.warnings)},
                   {"reports", json_strings(o.log_lines)}})
          .c_str());
}

int status_of(const ReportOptions &options, const Findings &findings) {
  if (findings.usage_error)
    return EXIT_USAGE;
  if (!findings.loaded || !findings.outcome.accepted)
    return EXIT_REFUSED;
  return options.strict && !findings.warnings.empty() ? EXIT_REFUSED : EXIT_OK;
}

// What monitoring is to know of this check.
CheckMetrics metrics_of(const ReportOptions &options, const Findings &findings,
                        int status, std::time_t started) {
  CheckMetrics m;
  const std::string &name = options.file.filename;
  if (!name.empty() && name[0] == '/') {
    m.file = name;
  } else {
    char here[PATH_MAX];
    m.file = (getcwd(here, sizeof here) != nullptr ? std::string(here) : ".") +
             "/" + name;
  }
  m.passed = status == EXIT_OK;
  m.checked_at = started;
  if (!findings.loaded)
    return m;
  if (findings.outcome.accepted) {
    m.keys = findings.outcome.keys.size();
    for (const auto &key : findings.outcome.keys) {
      const KeyMetadata *meta = findings.metadata.find(key.id);
      if (meta == nullptr || meta->made == 0 ||
          meta->made > started + CLOCK_SLACK)
        continue;
      const std::time_t made = meta->made;
      if (!m.newest_made || made > *m.newest_made)
        m.newest_made = made;
      if (!m.oldest_made || made < *m.oldest_made)
        m.oldest_made = made;
    }
  }
  if (!findings.backups_known)
    return m;
  size_t usable = 0, loading = 0;
  for (const BackupState &b : findings.backups) {
    usable += b.problem.empty() ? 1 : 0;
    loading += b.loads ? 1 : 0;
  }
  m.backups = usable;
  m.backups_loading = loading;
  return m;
}

// Declared early because run_check calls it and its body comes later; both blocks are the same
// unnamed namespace.
int report_check(const ReportOptions &options, Findings &findings);

} // namespace

int run_check(const ReportOptions &options) {
  if (!options.metrics.empty() && options.file.filename == "-") {
    say("--metrics names the key file by its path, which standard input "
        "has not");
    return EXIT_USAGE;
  }
  // "-" is standard output, as everywhere (for a push gateway, say); what
  // check says then goes to standard error.
  const bool to_output = options.metrics == "-";
  if (to_output && options.json)
    return misused("--json and --metrics - would both write to standard "
                   "output; give --metrics a file");
  if (to_output)
    listings_to(stderr);
  const std::time_t started = std::time(nullptr);
  Findings findings;
  const int status = report_check(options, findings);
  if (options.metrics.empty())
    return status;
  const std::string text =
      metrics_text(metrics_of(options, findings, status, started));
  if (to_output) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? status
                                    : refuse("can't write the metrics");
  }
  const int written = write_metrics_file(options.metrics, text);
  return written != EXIT_OK ? written : status;
}

namespace {

int report_check(const ReportOptions &options, Findings &findings) {
  const bool examined = examine(options, true, findings);
  if (!examined && !findings.failure.empty() && !options.json)
    say(findings.failure);
  if (options.json) {
    print_json(options, findings);
    return status_of(options, findings);
  }
  if (!examined)
    return status_of(options, findings);
  const LoadOutcome &outcome = findings.outcome;
  if (!outcome.accepted) {
    print_line("refused: the server would not start with this key file");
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
  print_line("plugin: " + outcome.plugin_path);
  print_line("accepted: " + plural(outcome.keys.size(), "key", "keys"));
  print_line("ids: " + minihost::id_ranges(outcome.keys));
  print_line("lengths: " + lengths + " bits");
  print_line(std::string("system key (id 1): ") +
             (system_key ? "present" : "missing"));
  if (findings.newest_id != 0) {
    const KeyMetadata &m = *findings.metadata.find(findings.newest_id);
    print_line("newest key: " + std::to_string(findings.newest_id) +
               ", made " + m.made_text + " (" +
               plural(static_cast<size_t>(age_in_days(m.made)), "day",
                      "days") +
               " ago)");
  }
  size_t usable = 0, loading = 0, loaded = 0;
  for (const BackupState &b : findings.backups) {
    usable += b.problem.empty() ? 1 : 0;
    loading += b.loads ? 1 : 0;
    loaded += b.loaded ? 1 : 0;
  }
  std::string backups =
      "backups: " + (findings.backups_known ? std::to_string(usable)
                                            : std::string("unknown"));
  if (usable > loaded)
    backups += "; the newest " + std::to_string(loaded) + " loaded, " +
               std::to_string(loading) + " of them with this file key, and " +
               "the " + std::to_string(usable - loaded) + " older not loaded";
  else if (usable > 0)
    backups += ", " + std::to_string(loading) + " of them load" +
               (loading == 1 ? "s" : "") + " with this file key";
  print_line(backups);
  for (const BackupState &b : findings.backups) {
    if (!b.problem.empty())
      print_line("  " + b.file + " " + b.problem + "; not a backup");
    else if (!b.loads)
      print_line("  " + b.file + " does not load with this file key" +
                 (b.sealed ? "; a backup from before a rekey needs the file "
                             "key it was sealed under (restore "
                             "--backup-filekey-file)"
                           : ""));
  }
  if (!findings.warnings.empty())
    print_line("warnings: " + std::to_string(findings.warnings.size()));
  return status_of(options, findings);
}

} // namespace

int report_usage_error(const std::string &filename, const std::string &error) {
  ReportOptions options;
  options.file.filename = filename;
  Findings findings;
  findings.failure = error;
  print_json(options, findings);
  return EXIT_USAGE;
}

int run_list(const ReportOptions &options) {
  Findings findings;
  const bool examined = examine(options, false, findings);
  if (!examined && !findings.failure.empty() && !options.json)
    say(findings.failure);
  if (options.json) {
    print_json(options, findings);
    return status_of(options, findings);
  }
  if (!examined || !findings.outcome.accepted)
    return status_of(options, findings);
  if (!options.no_legend)
    std::printf("%10s  %4s  %8s  %s\n", "key id", "bits", "age", "label");
  for (const auto &key : findings.outcome.keys) {
    std::string age = "unknown", label;
    const KeyMetadata *m = findings.metadata.find(key.id);
    if (m != nullptr) {
      if (m->made != 0 &&
          m->made <= std::time(nullptr) + CLOCK_SLACK)
        age = std::to_string(age_in_days(m->made)) + "d";
      label = m->label;
    }
    char head[64];
    std::snprintf(head, sizeof head, "%10u  %4u  %8s  ", key.id,
                  key.length * 8, age.c_str());
    print_line(head + label);
  }
  return status_of(options, findings);
}

} // namespace keldra_keys
