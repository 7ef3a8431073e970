// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/check/check_findings.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "keyfile/container.h"
#include "safefile/folder_listing.h"
#include "safefile/numbered_backups.h"
#include "safefile/owners.h"
#include "safefile/path_walk.h"
#include "safefile/whole_file.h"
#include "tools/keytext/key_file_text.h"
#include "tools/keytext/key_lines.h"
#include "tools/text/json_text.h"
#include "tools/text/outcome.h"

namespace keldra_keys {

namespace {

constexpr std::time_t DAY = 24 * 60 * 60;

void warn(Findings &findings, const std::vector<std::string> &warnings,
          const Notices &notices) {
  for (const std::string &w : warnings) {
    notices.warning(w);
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
    warnings.push_back(named + " is " + safefile::kind_of(st) +
                       ", not a regular file");
    return warnings;
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    warnings.push_back(named + " can be read by " +
                       ((st.st_mode & S_IROTH) != 0 ? "others" : "its group") +
                       " (mode " + safefile::mode_text(st.st_mode) +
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
                         safefile::user_name(st.st_uid) + ", not by " +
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
  const std::string file_owner = safefile::user_name(file_st.st_uid);
  const std::string key_owner = safefile::user_name(key_st.st_uid);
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
void judge_ages(const FindingsRequest &options, Findings &findings,
                const Notices &notices) {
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
  warn(findings, warnings, notices);
}

// Backups beside the file, each opened as listed and loaded with the same
// file key; anything at a backup's name that is no backup is named.
void examine_backups(const KeyFileText &file, const LoadSettings &settings,
                     Findings &findings, const Notices &notices) {
  safefile::PathSpot spot;
  safefile::Error error;
  if (file.from_standard_input ||
      !safefile::locate(file.name, safefile::LastLink::follow, spot, error))
    return;
  std::vector<safefile::Backup> backups;
  if (!safefile::list_backups(spot, file.st.st_uid, backups, error)) {
    warn(findings,
         {"the backups of '" + file.name + "' can't be told: " +
          error.message},
         notices);
    return;
  }
  findings.backups_known = true;
  size_t loaded = 0;
  for (const safefile::Backup &b : backups) {
    const safefile::PathSpot at = safefile::beside(spot, b.name);
    BackupState state{at.given, b.number, false, b.problem};
    keldra::UniqueFd fd(-1);
    struct stat st {};
    if (state.problem.empty() && loaded >= BACKUPS_LOADED) {
      findings.backups.push_back(state);
      continue;
    }
    if (state.problem.empty() &&
        safefile::open_in_spot(at, O_RDONLY, fd, st, error) &&
        st.st_ino == b.st.st_ino) {
      LoadSettings backup = settings;
      backup.filename = safefile::descriptor_path(fd.get());
      backup.shown = at.given;
      state.loads = load_through_plugin(backup, {}).accepted;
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

// A command line that cannot be met: standard input asked to give both the
// key file and its file key, or a server user there is not.
bool request_makes_sense(const FindingsRequest &request, Findings &findings) {
  const KeyFileOptions &file_options = request.file;
  if (file_options.filename == "-" &&
      file_options.filekey.reads_standard_input()) {
    findings.failure = "--filename - and the file key both name standard "
                       "input, which can give only one of them; give the file "
                       "key another way (--filekey-file FILE, or "
                       "--filekey-fd 3 with 3< FILE)";
    findings.usage_error = true;
    return false;
  }
  if (!request.server_user.empty() &&
      getpwnam(request.server_user.c_str()) == nullptr) {
    findings.failure = "there is no user '" + request.server_user + "'";
    findings.usage_error = true;
    return false;
  }
  return true;
}

// The key file read, its file key obtained, and what their kinds, modes and
// owners call for.
bool read_files(const FindingsRequest &request, KeyFileText &file,
                Findings &findings, const Notices &notices) {
  const KeyFileOptions &file_options = request.file;
  std::string error;
  if (!read_key_file_bytes(file_options.filename, file, error)) {
    findings.failure = error;
    findings.usage_error = file.missing;
    return false;
  }
  if (!file.from_standard_input)
    warn(findings,
         file_warnings("key file", file.name, file.st, request.server_user),
         notices);
  const bool wants_key = file.encrypted || file_options.filekey.given();
  const FileKeyRequest key_request{
      "'" + file.name + "'",
      file.encrypted ? WhenNotGiven::ask : WhenNotGiven::none};
  if (wants_key && !obtain_file_key(file_options.filekey, key_request,
                                    file.file_key, error, notices)) {
    findings.failure = error;
    findings.usage_error = file.file_key.usage_error();
    return false;
  }
  findings.warnings.insert(findings.warnings.end(),
                           file.file_key.warnings().begin(),
                           file.file_key.warnings().end());
  const auto &key_st = file.file_key.stored_status();
  if (!key_st || loaded_by_systemd(file.file_key.stored_path()))
    return true;
  const std::string &key_path = file.file_key.stored_path();
  warn(findings,
       file_warnings("file-key file", key_path, *key_st, request.server_user),
       notices);
  // With the server's user given, each file's own warning names it;
  // without, either file may be the one to change.
  if (!file.from_standard_input && key_st->st_uid != file.st.st_uid &&
      request.server_user.empty()) {
    const std::string file_owner = safefile::user_name(file.st.st_uid);
    const std::string key_owner = safefile::user_name(key_st->st_uid);
    warn(findings,
         {"the key file '" + file.name + "' is owned by " + file_owner +
          " and its file-key file '" + key_path + "' by " + key_owner +
          "; the server reads both as one user, so both must be its own" +
          ownership_advice(file.name, file.st, key_path, *key_st)},
         notices);
  }
  return true;
}

// The tool reads the text as the plugin will, for what the server does not
// say: repeated ids, and each key's date and label. The ids it names.
std::vector<uint32_t> read_text(KeyFileText &file, Findings &findings,
                                const Notices &notices) {
  std::string why;
  keldra::KeyStore store;
  if (!file.too_large &&
      open_key_file_text(file.file_key.key().view(), file, why) &&
      parse_key_text(file.text.view(), file.name, store).accepted) {
    // One pass over the text: its key lines, for the repeated ids and the
    // metadata both.
    const std::vector<KeyLine> lines = key_lines(file.text.view());
    warn(findings, repeated_ids(lines, store.count()), notices);
    findings.metadata =
        key_metadata(file.text.view(), lines, lines.size() > store.count());
  }
  std::vector<uint32_t> ids;
  for (const keldra::keyentry &entry : store)
    ids.push_back(entry.id);
  return ids;
}

// The plugin's own answer, its reports shown where no JSON carries them;
// and what it says is what was read.
bool ask_plugin(const FindingsRequest &request, const KeyFileText &file,
                const LoadSettings &settings, const std::vector<uint32_t> &ids,
                Findings &findings, const Notices &notices) {
  findings.outcome = load_through_plugin(settings, ids);
  if (!request.json)
    notices.reports(findings.outcome.log_lines);
  if (!findings.outcome.plugin_opened || !findings.outcome.failure.empty()) {
    findings.failure = findings.outcome.failure;
    return false;
  }
  if (const unsigned int line = !findings.outcome.accepted && !file.too_large
                                    ? blank_last_line(file.text.view())
                                    : 0)
    warn(findings,
         {"the last line of '" + file.name + "', line " +
          std::to_string(line) + ", holds only blanks and no line end, which "
          "the server refuses (a blank line is fine only before a line "
          "end): remove the blanks, or end the line (keldra-keys edit)"},
         notices);
  // What is listed must be what the plugin loaded.
  keldra::SecretString again;
  safefile::Error failure;
  if (!file.too_large &&
      (lseek(file.fd.get(), 0, SEEK_SET) != 0 ||
       !safefile::read_whole_fd(file.fd.get(), file.shown(), again, failure) ||
       again.view() != file.bytes.view())) {
    findings.failure = "'" + file.name + "' changed while it was checked; "
                       "check it again";
    return false;
  }
  return true;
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

} // namespace

long age_in_days(std::time_t made) {
  return static_cast<long>((std::time(nullptr) - made) / DAY);
}

bool examine(const FindingsRequest &request, WithBackups with_backups,
             Findings &findings, const Notices &notices) {
  if (!request_makes_sense(request, findings))
    return false;
  KeyFileText file;
  if (!read_files(request, file, findings, notices))
    return false;
  const std::vector<uint32_t> ids = read_text(file, findings, notices);
  const KeyFileOptions &file_options = request.file;
  LoadSettings settings{file_options.plugin, file.descriptor_path(),
                        file.name, file.file_key.setting(),
                        file_options.algorithm};
  if (!ask_plugin(request, file, settings, ids, findings, notices))
    return false;
  findings.loaded = true;
  judge_ages(request, findings, notices);
  if (with_backups == WithBackups::yes)
    examine_backups(file, settings, findings, notices);
  return true;
}

std::string findings_json(const std::string &filename,
                          const Findings &findings) {
  const LoadOutcome &o = findings.outcome;
  const bool system_key = std::any_of(o.keys.begin(), o.keys.end(),
                                      [](const auto &k) { return k.id == 1; });
  return json_object(
      {{"file", filename.empty() ? "null" : json_string(filename)},
       {"plugin", o.plugin_path.empty() ? "null" : json_string(o.plugin_path)},
       {"accepted", json_bool(findings.loaded && o.accepted)},
       {"error",
        findings.failure.empty() ? "null" : json_string(findings.failure)},
       {"keys", keys_json(findings)},
       {"system_key", json_bool(system_key)},
       {"backups",
        findings.backups_known ? backups_json(findings) : "null"},
       {"warnings", json_strings(findings.warnings)},
       {"reports", json_strings(o.log_lines)}});
}

int status_of(const FindingsRequest &options, const Findings &findings) {
  if (findings.usage_error)
    return EXIT_USAGE;
  if (!findings.loaded || !findings.outcome.accepted)
    return EXIT_REFUSED;
  return options.strict && !findings.warnings.empty() ? EXIT_REFUSED : EXIT_OK;
}

} // namespace keldra_keys
