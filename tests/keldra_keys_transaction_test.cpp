// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Every change of a key file is one transaction: killed at any system call
// of it, or failed there, it leaves the old file whole or the new one, every
// older version, every file key that opens one of them, no plaintext beside
// them, an audit trail that claims nothing that did not happen, and a next
// run that works. Two commands at once, and retries, lose nothing either.
#include "tests/support/sealed_credentials.h"
#include "tests/support/tool_runner.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "keyfile/container.h"

namespace keldra_test {
namespace {

constexpr char FILE_KEY[] = "the transaction file key, long enough";

// What a folder holds: each regular file's bytes by name.
using Files = std::map<std::string, std::string>;

Files files_in(const std::string &folder) {
  Files files;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d)) {
      struct stat st {};
      const std::string p = folder + "/" + e->d_name;
      if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        files[e->d_name] = read_file(p);
    }
    closedir(d);
  }
  return files;
}

// The target and its numbered backups.
bool is_version_of(const std::string &name, const std::string &target) {
  return name == target || name.rfind(target + ".~", 0) == 0;
}

// The file keys a folder holds: its file-key files, as the plugin reads
// them, and the one sealed in its credential.
std::vector<std::string> file_keys_in(const Files &files) {
  std::vector<std::string> keys;
  for (const auto &[name, bytes] : files)
    if (name == "pass" || name == "new.key" || name == "new.cred") {
      std::string key = name == "new.cred" ? unsealed(bytes) : bytes;
      while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
        key.pop_back();
      keys.push_back(key);
    }
  return keys;
}

// The plaintext of a key file under any of `keys`; empty when none opens it.
// A wrong key passes the padding check one time in 256, with noise for the
// text: only text counts.
std::string plaintext(const std::string &bytes,
                      const std::vector<std::string> &keys) {
  if (!keyfile::is_container(bytes))
    return bytes;
  for (const std::string &key : keys)
    if (auto text = keyfile::open_container(bytes, key)) {
      const std::string_view t = text->view();
      if (std::all_of(t.begin(), t.end(), [](unsigned char c) {
            return c == '\n' || (c >= 0x20 && c < 0x7f);
          }))
        return std::string(t);
    }
  return "";
}

// One change, as a row of the tables.
struct Change {
  const char *what;
  std::string command;  // run in a copy of the template, w/
  std::string prefix;   // before the tool: an editor, say
  std::string target;   // the file it changes, in w/
  std::string next;     // a later run that must work
  std::string folder = "t"; // its template
  // How a later run names the new file key of a change that was made.
  std::string new_key = " --filekey-file w/new.key";
};

class KeldraKeysTransaction : public ToolTest,
                          public ::testing::WithParamInterface<int> {
protected:
  // The templates: t/keys.enc under t/pass, ids 1 to 3, with two backups,
  // and the plain key file keys.txt beside it for encrypt; tp/plain.txt, a
  // plain key file with one backup.
  void SetUp() override {
    credentials_why = use_test_host_key(path("host.secret"));
    ASSERT_EQ(mkdir(path("t").c_str(), 0700), 0);
    dir.write("t/pass", std::string(FILE_KEY) + "\n");
    ASSERT_EQ(tool("generate --ids 1-3 --out t/plain.txt").status, 0);
    ASSERT_EQ(tool("encrypt --in t/plain.txt --out t/keys.enc --filekey-file "
                   "t/pass")
                  .status,
              0);
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(tool("add --filename t/keys.enc --filekey-file t/pass").status,
                0);
    dir.write("keys.txt", file("t/plain.txt"));
    unlink(path("t/plain.txt").c_str());
    ASSERT_EQ(mkdir(path("tp").c_str(), 0700), 0);
    ASSERT_EQ(tool("generate --ids 1-2 --out tp/plain.txt").status, 0);
    ASSERT_EQ(tool("add --filename tp/plain.txt").status, 0);
    dir.write("keep.sh", "#!/bin/sh\ntrue\n", 0755);
    // A key of this process's own: other suites' edits run at once.
    added = hex_digits(64, static_cast<unsigned int>(getpid()));
    dir.write("add.sh", "#!/bin/sh\necho '9;" + added + "' >> \"$1\"\n",
              0755);
    // Every key's hex, to look for plaintext with.
    for (const char *folder : {"t", "tp"}) {
      const Files t = files_in(path(folder));
      for (const auto &[name, bytes] : t) {
        std::istringstream lines(plaintext(bytes, file_keys_in(t)));
        for (std::string line; std::getline(lines, line);)
          if (line.find(';') != std::string::npos && line[0] != '#')
            secrets.insert(line.substr(line.find(';') + 1, 64));
      }
    }
    secrets.insert(added);
    std::string list;
    for (const std::string &secret : secrets)
      list += secret + "\n";
    dir.write("secrets", list);
  }

public:
  static std::vector<Change> changes() {
    const std::string key = " --filekey-file w/pass";
    const std::string edit_next =
        "edit --filename w/keys.enc --filekey-file w/pass";
    return {
        {"add", "add --filename w/keys.enc" + key, "", "keys.enc", edit_next},
        {"remove", "remove --filename w/keys.enc --id 2 --yes" + key, "",
         "keys.enc", edit_next},
        {"rekey", "rekey --filename w/keys.enc --new-filekey-file w/new.key "
                  "--yes" + key,
         "", "keys.enc", ""},
        {"rekey to a credential",
         "rekey --filename w/keys.enc --new-filekey-credential w/new.cred "
         "--yes" + key,
         "", "keys.enc", "", "t", " --filekey-credential w/new.cred"},
        // Two kept, so the version restored is pruned once it is in place.
        {"restore the oldest",
         "--keep-backups 2 restore --filename w/keys.enc --backup 1 --yes" + key,
         "", "keys.enc", edit_next},
        {"seal a plain file",
         "rekey --filename w/plain.txt --new-filekey-file w/new.key --yes", "",
         "plain.txt", "", "tp"},
        {"edit", "edit --filename w/keys.enc" + key,
         "EDITOR='" + std::string("ADD_SH") + "' VISUAL=", "keys.enc",
         edit_next},
        {"encrypt in place",
         "encrypt --in keys.txt --out w/keys.enc --force" + key, "",
         "keys.enc", edit_next},
        {"decrypt over a file",
         "decrypt --in w/keys.enc --out w/out.txt --force" + key, "",
         "out.txt", "edit --filename w/out.txt"},
        {"generate over a file", "generate --ids 1-2 --out w/out.txt --force",
         "", "out.txt", "edit --filename w/out.txt"},
    };
  }
protected:
  Change row() {
    Change c = changes()[static_cast<size_t>(GetParam())];
    const size_t at = c.prefix.find("ADD_SH");
    if (at != std::string::npos)
      c.prefix.replace(at, 6, path("add.sh"));
    if (c.what == std::string("decrypt over a file") ||
        c.what == std::string("generate over a file"))
      dir.write("t/out.txt", "1;" + hex_digits(32, 77) + "\n");
    return c;
  }

  // A fresh copy of the row's template, and an empty memory folder: every
  // run of a row starts from the same state.
  void fresh(const Change &c) {
    ASSERT_EQ(run("rm -rf '" + path("w") + "' && cp -a '" + path(c.folder) +
                  "' '" + path("w") + "' && find '" + runtime() +
                  "' -mindepth 1 -delete"),
              0);
  }

  // The counts of the calls a run of `c` makes, by system call. Each run of
  // the row makes the same calls up to the one broken: it starts from the
  // same state (fresh()), nothing else writes in its folders, and strace
  // follows the tool alone, not the editor, the edit's watcher or
  // systemd-creds it runs, whose calls are theirs to vary. A run that does not get as far as the call
  // to break is a failure that says how far it got.
  std::map<std::string, int> calls_of(const Change &c) {
    fresh(c);
    const std::string log = path("calls");
    const ToolRun r = tool("--audit-log w/audit.log " + c.command,
                           c.prefix + " " + STRACE + " -o '" + log +
                               "' -e trace=" + SYSCALLS,
                           "< /dev/null");
    EXPECT_EQ(r.status, 0) << "the run that counts the calls: " << r.err;
    std::map<std::string, int> counts;
    std::istringstream lines(file("calls"));
    for (std::string line; std::getline(lines, line);)
      if (line.find('(') != std::string::npos)
        ++counts[line.substr(0, line.find('('))];
    return counts;
  }

  // The state of w/ must be one the transaction allows, after the run that
  // `injected` says was broken; then the next run must work and clean up.
  void expect_whole(const Change &c, const Files &before, const ToolRun &r,
                    const std::string &injected) {
    SCOPED_TRACE(injected);
    const Files after = files_in(path("w"));
    const std::vector<std::string> keys = file_keys_in(after);
    const bool changed = after.count(c.target) == 0 ||
                         before.count(c.target) == 0 ||
                         after.at(c.target) != before.at(c.target);
    // The target: the old file, or a whole new one the server loads.
    ASSERT_EQ(after.count(c.target), 1u) << "the target is gone";
    if (changed) {
      const std::string text = plaintext(after.at(c.target), keys);
      EXPECT_NE(text.find("1;"), std::string::npos) << "no whole new file";
    }
    // Every version that was there is there still, and something opens it.
    std::set<std::string> texts;
    for (const auto &[name, bytes] : after)
      if (is_version_of(name, c.target)) {
        const std::string text = plaintext(bytes, keys);
        EXPECT_FALSE(text.empty()) << name << " opens with no file key there";
        texts.insert(text);
      }
    for (const auto &[name, bytes] : before)
      if (is_version_of(name, c.target)) {
        EXPECT_EQ(texts.count(plaintext(bytes, file_keys_in(before))), 1u)
            << "the version in " << name << " was lost";
      }
    // The audit trail claims no change that was not made.
    if (!changed) {
      EXPECT_EQ(file("w/audit.log").find("\"event\":\"done\""),
                std::string::npos)
          << file("w/audit.log");
    }
    // A change that failed takes back exactly the backup it made, whatever
    // else it said.
    if (r.status == 1 && !changed)
      for (const auto &[name, bytes] : after)
        if (is_version_of(name, c.target)) {
          EXPECT_EQ(before.count(name), 1u)
              << name << " is new, though the change failed: " << r.err;
        }
    if (r.status != 0 && r.err.find("is unchanged") != std::string::npos) {
      EXPECT_FALSE(changed) << r.err;
      for (const auto &[name, bytes] : after)
        if (is_version_of(name, c.target)) {
          EXPECT_EQ(before.count(name), 1u)
              << name << " is new, though the tool said: " << r.err;
        }
      for (const auto &[name, bytes] : before)
        if (is_version_of(name, c.target)) {
          EXPECT_TRUE(after.count(name) == 1 && after.at(name) == bytes)
              << name << " changed, though the tool said: " << r.err;
        }
    }
    // An interrupt is held from the rename to the outcome's record: a change
    // that was made has its outcome recorded, unless a kill came between, or
    // the record failed, and said so; so has one that failed after its
    // intent was recorded.
    if ((changed || r.status == 1) && r.status != 137 &&
        r.err.find("can't add a record to the audit log") ==
            std::string::npos) {
      const std::string log = file("w/audit.log"), intent = "\"event\":\"intent\"";
      size_t intents = 0, outcomes = 0;
      for (size_t at = 0;
           (at = log.find("\"event\":\"", at)) != std::string::npos; ++at)
        ++(log.compare(at, intent.size(), intent) == 0 ? intents : outcomes);
      EXPECT_EQ(intents, outcomes) << log;
    }
    // No plain copy of an edit outlives it, however it ended: one killed
    // has its watcher wipe it, at once (waited for, where it was killed).
    const auto copy_left = [&] {
      return run("grep -r -l -F -f '" + path("secrets") + "' '" + runtime() +
                 "' >/dev/null 2>&1") == 0;
    };
    if (r.status == 137) {
      EXPECT_TRUE(wait_until([&] { return !copy_left(); }))
          << "an edit copy is left in the memory folder: " << in_runtime();
    } else {
      EXPECT_FALSE(copy_left())
          << "an edit copy is left in the memory folder: " << in_runtime();
    }
    // A later change works, and removes what a killed run had to leave.
    std::string next = c.next;
    if (next.empty())
      next = "edit --filename w/" + c.target +
             (changed ? c.new_key
                      : c.folder == "t" ? " --filekey-file w/pass" : "");
    const ToolRun later = tool(next, "EDITOR='" + path("add.sh") + "' VISUAL=",
                               "< /dev/null");
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.err.find("other name"), std::string::npos)
        << "a backup an interrupted change left, taken for a stranger's "
           "link: " << later.err;
    // Every version has a name of its own: a backup an interrupted change
    // left was taken for what it is, not given a second name.
    for (const auto &[name, bytes] : files_in(path("w")))
      if (is_version_of(name, c.target)) {
        struct stat st {};
        EXPECT_TRUE(lstat(path("w/" + name).c_str(), &st) == 0 &&
                    st.st_nlink == 1)
            << name << " has other names: " << later.err;
      }
    // Plaintext only where it was asked for: the target while it is plain
    // (with its own plain versions), and the plain input beside w/.
    const Files now = files_in(path("w"));
    const bool target_plain =
        now.count(c.target) == 1 && !keyfile::is_container(now.at(c.target));
    // A sealed file key is in plain nowhere.
    const std::string sealed_key =
        now.count("new.cred") ? unsealed(now.at("new.cred")) : "";
    for (const auto &[name, bytes] : now) {
      if (!sealed_key.empty()) {
        EXPECT_EQ(bytes.find(sealed_key), std::string::npos)
            << "the sealed file key in plain in " << name;
      }
      if (target_plain && is_version_of(name, c.target))
        continue;
      for (const std::string &secret : secrets)
        EXPECT_EQ(bytes.find(secret), std::string::npos)
            << "plaintext in " << name;
    }
  }

  // Runs `c` once for each occurrence of each system call, broken there as
  // one of `hows` says ("signal=SIGKILL", "error=EIO"), taking them in turn.
  void break_at_each_call(const std::vector<std::string> &hows) {
    const Change c = row();
    if (c.new_key.find("credential") != std::string::npos &&
        !credentials_why.empty())
      GTEST_SKIP() << credentials_why;
    const std::map<std::string, int> counts = calls_of(c);
    ASSERT_FALSE(counts.empty()) << "strace saw no call";
    int runs = 0;
    size_t turn = 0;
    for (const auto &[call, count] : counts)
      for (int n = 1; n <= count; ++n) {
        const std::string &how = hows[turn++ % hows.size()];
        // Under a sanitizer every call is slow: a third of them.
        if (KELDRA_SANITIZED && (n + runs) % 3 != 0)
          continue;
        fresh(c);
        const Files before = files_in(path("w"));
        const std::string injected =
            call + "#" + std::to_string(n) + " " + how;
        const std::string log = path("injected");
        const ToolRun r = tool(
            "--audit-log w/audit.log " + c.command,
            c.prefix + " " + STRACE + " -o '" + log + "' -e trace=" + call +
                " -e inject=" + call + ":" + how + ":when=" +
                std::to_string(n),
            "< /dev/null");
        // The break was made: strace tampers only with what it traces. An
        // ending signal may be held, but the process still ends by it.
        const std::string trace = file("injected");
        // (Structured bindings are no lambda's to capture in C++17.)
        const auto made = [&trace, &r, name = call, first = count] {
          std::istringstream lines(trace);
          int calls = 0;
          for (std::string line; std::getline(lines, line);)
            calls += line.rfind(name + "(", 0) == 0 ? 1 : 0;
          return "; the run made " + std::to_string(calls) + " " + name +
                 " calls, the first " + std::to_string(first) + ": " + r.err;
        };
        // Under a sanitizer some of the calls counted are the sanitizer's
        // own (its probes of memory write to a pipe of its own), and a fault
        // there ends the run in the sanitizer, not in the tool's code.
        if (KELDRA_SANITIZED &&
            r.err.find("CHECK failed: sanitizer_") != std::string::npos)
          continue;
        if (how.rfind("signal=", 0) == 0) {
          EXPECT_EQ(r.status, 128 + signal_number(how.substr(7)))
              << injected << ": not ended by the signal" << made();
        } else {
          EXPECT_NE(trace.find("(INJECTED)"), std::string::npos)
              << injected << ": not failed" << made();
        }
        expect_whole(c, before, r, injected);
        ++runs;
      }
    EXPECT_GT(runs, 5);
  }

  static int signal_number(const std::string &name) {
    return name == "SIGKILL"   ? SIGKILL
           : name == "SIGTERM" ? SIGTERM
           : name == "SIGINT"  ? SIGINT
           : name == "SIGHUP"  ? SIGHUP
                               : 0;
  }

  static constexpr const char *SYSCALLS =
      "write,pwrite64,fsync,linkat,renameat,renameat2,unlinkat,fchown,"
      "fchmod,ftruncate,getdents64";
  std::set<std::string> secrets;
  std::string added;
  std::string credentials_why; // why systemd-creds cannot seal here, or empty
};

TEST_P(KeldraKeysTransaction, AKillAtAnyCallLeavesTheOldStateOrTheNew) {
  if (const std::string why = strace_missing(); !why.empty())
    GTEST_SKIP() << why;
  break_at_each_call({"signal=SIGKILL"});
}

TEST_P(KeldraKeysTransaction, AFailedCallLeavesTheOldStateOrTheNew) {
  if (const std::string why = strace_missing(); !why.empty())
    GTEST_SKIP() << why;
  break_at_each_call({"error=EIO", "error=ENOSPC", "error=EPERM"});
}

TEST_P(KeldraKeysTransaction, AnInterruptAtAnyCallLeavesTheOldStateOrTheNew) {
  if (const std::string why = strace_missing(); !why.empty())
    GTEST_SKIP() << why;
  break_at_each_call({"signal=SIGTERM", "signal=SIGINT", "signal=SIGHUP"});
}

INSTANTIATE_TEST_SUITE_P(
    EachChange, KeldraKeysTransaction,
    ::testing::Range(0, static_cast<int>(
                            KeldraKeysTransaction::changes().size())),
    [](const ::testing::TestParamInfo<int> &param) {
      std::string name = KeldraKeysTransaction::changes()[param.param].what;
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return name;
    });

class KeldraKeysAtOnce : public ToolTest {
protected:
  void SetUp() override { ASSERT_TRUE(make_key_files(FILE_KEY, "--ids 1-3")); }
};

// Two rekeys to one new file key: one makes it and seals the file under it;
// the other, which did not make it, never removes it.
TEST_F(KeldraKeysAtOnce, TwoRekeysToOneNewFileKeyLoseNothing) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    unlink(path("new.key").c_str());
    const std::string rekey =
        tool_command("rekey --filename keys.enc --filekey-file pass "
                     "--new-filekey-file new.key --yes") +
        " >/dev/null 2>&1; echo $? >> '" + path("codes") + "'";
    ASSERT_EQ(run("(" + rekey + " & " + rekey + " & wait)"), 0);
    const std::string codes = file("codes");
    EXPECT_TRUE(codes == "0\n1\n" || codes == "1\n0\n") << codes;
    unlink(path("codes").c_str());
    std::string key = file("new.key");
    ASSERT_FALSE(key.empty()) << "the new file key was removed";
    key.pop_back();
    EXPECT_TRUE(keyfile::open_container(file("keys.enc"), key));
    // Back under pass for the next round.
    ASSERT_EQ(tool("rekey --filename keys.enc --filekey-file new.key "
                   "--new-filekey-file pass --yes")
                  .status,
              0);
  }
}

// A restore of the oldest backup, retried after a kill at any point,
// restores that version and no other.
TEST_F(KeldraKeysAtOnce, ARetriedRestoreRestoresTheVersionFirstAskedFor) {
  if (const std::string why = strace_missing(); !why.empty())
    GTEST_SKIP() << why;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(tool("add --filename keys.enc --filekey-file pass").status, 0);
  const std::string oldest =
      std::string(keyfile::open_container(file("keys.enc.~1~"), FILE_KEY)
                      ->view());
  ASSERT_EQ(run("cp -a '" + dir.path() + "' '" + dir.path() + ".t'"), 0);
  int killed_runs = 0;
  for (const char *call : {"linkat", "renameat", "fsync", "unlinkat"})
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE(std::string(call) + "#" + std::to_string(n));
      ASSERT_EQ(run("rm -rf '" + dir.path() + "' && cp -a '" + dir.path() +
                    ".t' '" + dir.path() + "'"),
                0);
      const ToolRun killed = tool(
          "restore --filename keys.enc --filekey-file pass --backup 1 --yes",
          std::string(STRACE) + " -o /dev/null -e trace=" + call +
              " -e inject=" + call + ":signal=SIGKILL:when=" +
              std::to_string(n));
      if (killed.status != 137)
        continue; // no such call there
      ++killed_runs;
      tool("restore --filename keys.enc --filekey-file pass --backup 1 --yes");
      auto now = keyfile::open_container(file("keys.enc"), FILE_KEY);
      ASSERT_TRUE(now);
      EXPECT_EQ(std::string(now->view()), oldest);
    }
  EXPECT_GT(killed_runs, 3);
  run("rm -rf '" + dir.path() + ".t'");
}

// Each record is on the disk before what it tells of goes on: the intent
// before the rename, and the folder synced after it, before the outcome; a
// folder that cannot be synced is said, and so recorded.
TEST_F(KeldraKeysAtOnce, RecordsAndTheRenameReachTheDiskInTurn) {
  // The trace names the files of the descriptors (-y).
  if (const std::string why = strace_blind(); !why.empty())
    GTEST_SKIP() << why;
  const std::string command =
      "--audit-log audit.log add --filename keys.enc --filekey-file pass";
  // There already, so that both runs below make the same calls.
  dir.write("audit.log", "");
  const ToolRun traced =
      tool(command, std::string(STRACE) + " -y -o '" + path("trace") +
                        "' -e trace=fsync,rename,renameat,renameat2");
  ASSERT_EQ(traced.status, 0) << traced.err;
  // The calls in turn: "log" for a sync of the audit log, "folder" for one
  // of the key file's folder, "rename", and "file" for any other sync.
  std::vector<std::string> steps;
  std::istringstream lines(file("trace"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("rename", 0) == 0)
      steps.push_back("rename");
    else if (line.rfind("fsync(", 0) != 0)
      continue;
    else if (line.find("/audit.log>") != std::string::npos)
      steps.push_back("log");
    else if (line.find("<" + dir.path() + ">") != std::string::npos)
      steps.push_back("folder");
    else
      steps.push_back("file");
  }
  std::string seen;
  for (const std::string &step : steps)
    seen += step + " ";
  const auto at = [&](const std::string &step, size_t from) {
    return std::find(steps.begin() + static_cast<long>(from), steps.end(),
                     step) -
           steps.begin();
  };
  const size_t rename = at("rename", 0);
  ASSERT_LT(rename, steps.size()) << seen;
  EXPECT_LT(at("log", 0), rename) << "the intent, synced: " << seen;
  const size_t folder = at("folder", rename);
  EXPECT_LT(folder, steps.size()) << "the folder, synced: " << seen;
  EXPECT_LT(at("log", folder), steps.size()) << "the outcome, synced: " << seen;

  // That folder sync failed: the change is in place, and said not to be
  // known to be kept.
  const long failing = std::count_if(
      steps.begin(), steps.begin() + static_cast<long>(folder) + 1,
      [](const std::string &step) { return step != "rename"; });
  const ToolRun failed =
      tool(command, std::string(STRACE) +
                        " -o /dev/null -e trace=fsync -e inject=fsync:"
                        "error=EIO:when=" + std::to_string(failing));
  EXPECT_NE(failed.status, 0) << failed.err;
  EXPECT_NE(failed.err.find("is in place, but its folder could not be synced"),
            std::string::npos)
      << failed.err;
  std::string last;
  std::istringstream records(file("audit.log"));
  for (std::string line; std::getline(records, line);)
    last = line;
  EXPECT_NE(last.find("\"event\":\"unsynced\""), std::string::npos) << last;
}

// A rekey whose key file could not be changed takes back the file key it
// made: overwritten before its name goes, and its folder synced once the
// name is gone, so that a crash cannot bring the unused key back.
TEST_F(KeldraKeysAtOnce, ANewFileKeyTakenBackIsOverwrittenFirst) {
  // Where it can, a trace shows the overwrite and the sync: it names the
  // files of the descriptors (-y).
  const bool traced = strace_blind().empty();
  // No backup of the key file can be made, and so no change.
  dir.write("keys.enc.~999999999~", file("keys.enc"));
  const std::string before = file("keys.enc");
  const ToolRun r = tool("rekey --filename keys.enc --filekey-file pass "
                         "--new-filekey-file new.key --yes",
                         traced ? std::string(STRACE) + " -y -o '" +
                                      path("trace") +
                                      "' -e trace=pwrite64,unlinkat,fsync"
                                : "");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("removed the new file key in"), std::string::npos)
      << r.err;
  EXPECT_EQ(kind_at("new.key"), "nothing");
  EXPECT_EQ(file("keys.enc"), before);
  std::istringstream lines(traced ? file("trace") : "");
  bool overwritten = false, removed = false, synced = false;
  const std::string folder = "<" + dir.path() + ">";
  for (std::string line; std::getline(lines, line);) {
    overwritten = overwritten ||
                  (line.rfind("pwrite64(", 0) == 0 &&
                   line.find("/new.key>") != std::string::npos);
    removed = removed || (line.rfind("unlinkat(", 0) == 0 &&
                          line.find(folder + ", \"new.key\"") !=
                              std::string::npos &&
                          line.find(" = 0") != std::string::npos);
    synced = synced || (removed && line.rfind("fsync(", 0) == 0 &&
                        line.find(folder + ")") != std::string::npos);
  }
  EXPECT_TRUE(overwritten || !traced) << file("trace");
  EXPECT_TRUE(removed || !traced) << file("trace");
  EXPECT_TRUE(synced || !traced) << "its folder, after the name went:\n"
                                 << file("trace");

  // Another file put at its name meanwhile is not its to take back: put
  // there before the tool looks at the name, or between that look and the
  // open that would overwrite it; a FIFO there holds nothing up.
  if (KELDRA_SANITIZED)
    return; // a sanitizer's runtime must be the first library loaded
  const std::string planted = "a file key someone else put here\n";
  struct Swap {
    const char *when; // see swap_on_open.c; empty: at the name's first open
    bool fifo;
  };
  for (const Swap &s : {Swap{"keys.enc.~999999999~", false}, Swap{"", false},
                        Swap{"", true}}) {
    SCOPED_TRACE(std::string(s.when) + (s.fifo ? " a FIFO" : " a file"));
    unlink(path("new.key").c_str());
    if (s.fifo)
      ASSERT_EQ(mkfifo(path("planted").c_str(), 0600), 0);
    else
      dir.write("planted", planted);
    const ToolRun swapped = tool(
        "rekey --filename keys.enc --filekey-file pass "
        "--new-filekey-file new.key --yes",
        "KELDRA_SWAP_NAME='" + path("new.key") + "' KELDRA_SWAP_WITH='" +
            path("planted") + "' " +
            (*s.when ? "KELDRA_SWAP_WHEN=" + std::string(s.when) + " " : "") +
            "LD_PRELOAD='" + SWAP_ON_OPEN_PATH + "' timeout 30");
    EXPECT_NE(swapped.status, 124) << "it hung";
    EXPECT_EQ(swapped.status, 1) << swapped.err;
    EXPECT_EQ(kind_at("planted"), "nothing") << "it was never swapped";
    if (s.fifo) {
      EXPECT_EQ(kind_at("new.key"), "fifo");
    } else {
      EXPECT_EQ(file("new.key"), planted);
    }
    EXPECT_EQ(swapped.err.find("removed the new file key"), std::string::npos)
        << swapped.err;
    EXPECT_EQ(file("keys.enc"), before);
  }
}

// A record cut short by a full disk leaves the next one whole.
TEST_F(KeldraKeysAtOnce, EachRecordStartsOnALineOfItsOwn) {
  // A record cut short, or a single byte: whatever the last line holds.
  for (const std::string &cut :
       {std::string("{\"time\":\"2026-12-21T00:00:00Z\",\"ev"),
        std::string("{")}) {
    SCOPED_TRACE(cut);
    dir.write("audit.log", cut);
    ASSERT_EQ(tool("--audit-log audit.log add --filename keys.enc "
                   "--filekey-file pass")
                  .status,
              0);
    std::istringstream lines(file("audit.log"));
    std::string line;
    std::getline(lines, line); // the one cut short
    EXPECT_EQ(line, cut);
    std::vector<std::string> events;
    while (std::getline(lines, line)) {
      const size_t at = line.find("\"event\":\"");
      ASSERT_NE(at, std::string::npos) << line;
      events.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
      EXPECT_NE(line.find("\"file\":\"" + dir.path() + "/keys.enc\""),
                std::string::npos)
          << "the whole path: " << line;
    }
    EXPECT_EQ(events, (std::vector<std::string>{"intent", "done"}));
    EXPECT_EQ(run("sed 1d '" + path("audit.log") +
                  "' | python3 -c 'import json,sys; [json.loads(l) for l in "
                  "sys.stdin]'"),
              0);
  }
}

// A record the disk takes only in part is cut back off: no half intent
// stays in the log to be read as one, and the change is not made.
TEST_F(KeldraKeysAtOnce, ARecordCutShortIsCutBackOff) {
  // Whole records up to a little below the file size the run may reach
  // (4096 bytes), so that the next one fits only in part.
  std::string log;
  while (log.size() < 3900)
    log += "{\"time\":\"2026-12-21T00:00:00Z\",\"event\":\"done\"}\n";
  dir.write("audit.log", log);
  const std::string before = file("keys.enc");
  // Traced where it can be: the cut reaches the disk too.
  const bool traced = strace_blind().empty();
  const ToolRun r = tool("--audit-log audit.log add --filename keys.enc "
                         "--filekey-file pass",
                         "trap '' XFSZ; ulimit -f 8; " +
                             (traced ? std::string(STRACE) + " -f -y -o '" +
                                           path("trace") +
                                           "' -e trace=ftruncate,fsync "
                                     : std::string()) +
                             "timeout 60");
  EXPECT_NE(r.status, 124) << "a write the disk refuses was tried for ever";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  EXPECT_EQ(file("audit.log"), log) << "a record cut short stayed";
  EXPECT_EQ(file("keys.enc"), before);
  if (traced) {
    const std::string trace = file("trace");
    const std::string log_fd = "/audit.log>";
    const size_t cut = trace.find("ftruncate(");
    ASSERT_NE(cut, std::string::npos) << trace;
    bool synced = false;
    std::istringstream lines(trace.substr(cut));
    for (std::string line; std::getline(lines, line);)
      synced = synced || (line.find("fsync(") != std::string::npos &&
                          line.find(log_fd) != std::string::npos);
    EXPECT_TRUE(synced) << "the cut was not synced: " << trace;
  }
}

// A system log that reads nothing holds no change up: its record is given
// up on, and said, and the next is not waited for again; one whose stream
// takes no more connections is not waited for either, and said to be out
// of reach.
TEST_F(KeldraKeysAtOnce, AStalledSystemLogHoldsNoChangeUp) {
  if (geteuid() != 0 || run("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and a mount namespace, to put a system log "
                    "of the test's own at /dev/log";
  // In a namespace of its own, /dev is an overlay with a socket at
  // /dev/log that is bound and never read: its queue of datagrams full,
  // or its queue of connections.
  ASSERT_EQ(mkdir(path("upper").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("work").c_str(), 0700), 0);
  dir.write("stall.py", R"(
import socket, subprocess, sys
stream = sys.argv[1] == 'stream'
log = socket.socket(socket.AF_UNIX,
                    socket.SOCK_STREAM if stream else socket.SOCK_DGRAM)
log.bind('/dev/log')
fill = []
try:
    if stream:
        log.listen(0)
        while True:
            peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            peer.setblocking(False)
            fill.append(peer)
            peer.connect('/dev/log')
    else:
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        peer.setblocking(False)
        while True:
            peer.sendto(b'x' * 1024, '/dev/log')
except BlockingIOError:
    pass
sys.exit(subprocess.run(sys.argv[2:]).returncode)
)");
  struct Stall {
    std::string kind;
    std::vector<std::string> says;
  };
  for (const Stall &stall :
       {Stall{"dgram",
              {"the system log did not take a record of this change (it "
               "read nothing for a second); it is recorded nowhere",
               "the system log did not take a record of this change (it "
               "still reads nothing); it is recorded nowhere"}},
        Stall{"stream", {"no system log is reachable (/dev/log)"}}}) {
    SCOPED_TRACE(stall.kind);
    const std::string command =
        "unshare -m sh -c \"mount --make-rprivate / && mount -t overlay "
        "overlay -o lowerdir=/dev,upperdir='" + path("upper") + "',workdir='" +
        path("work") + "' /dev && rm -f /dev/log && exec timeout 60 python3 '" +
        path("stall.py") + "' " + stall.kind + " " + KELDRA_TOOL_PATH +
        " add --filename keys.enc --filekey-file pass\"";
    const ToolRun r{run("cd '" + dir.path() + "' && " + command +
                        " > .out 2> .err"),
                    file(".out"), file(".err")};
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &words : stall.says) {
      EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("added key"), std::string::npos) << r.err;
  }

  // A system log that reads, by datagrams or on a stream that is all it
  // takes: each record of the change reaches it whole, one to a datagram or
  // each ended by a NUL on the stream, as syslog(3) sends them, and the run
  // says nothing of a log it did not reach.
  dir.write("listen.py", R"(
import socket, subprocess, sys
stream = sys.argv[1] == 'stream'
log = socket.socket(socket.AF_UNIX,
                    socket.SOCK_STREAM if stream else socket.SOCK_DGRAM)
log.bind('/dev/log')
if stream:
    log.listen(4)
code = subprocess.run(sys.argv[3:]).returncode
log.setblocking(False)
with open(sys.argv[2], 'wb') as out:
    try:
        if stream:
            peer, _ = log.accept()
            peer.setblocking(False)
            while True:
                got = peer.recv(65536)
                if not got:
                    break
                out.write(got)
        else:
            while True:
                out.write(log.recv(65536) + b'\n')
    except BlockingIOError:
        pass
sys.exit(code)
)");
  for (const std::string kind : {"dgram", "stream"}) {
    SCOPED_TRACE(kind);
    const std::string listened =
        "unshare -m sh -c \"mount --make-rprivate / && mount -t overlay "
        "overlay -o lowerdir=/dev,upperdir='" + path("upper") + "',workdir='" +
        path("work") + "' /dev && rm -f /dev/log && exec timeout 60 python3 '" +
        path("listen.py") + "' " + kind + " '" + path("records") + "' " +
        KELDRA_TOOL_PATH + " add --filename keys.enc --filekey-file pass\"";
    const time_t started = time(nullptr);
    const ToolRun heard{run("cd '" + dir.path() + "' && " + listened +
                            " > .out 2> .err"),
                        file(".out"), file(".err")};
    // Each record is stamped with the local time it was sent at.
    std::set<std::string> stamps;
    for (time_t t = started, ended = time(nullptr); t <= ended; ++t) {
      struct tm local {};
      char when[32];
      localtime_r(&t, &local);
      std::strftime(when, sizeof when, "%b %e %T", &local);
      stamps.insert(when);
    }
    EXPECT_EQ(heard.status, 0) << heard.err;
    EXPECT_EQ(heard.err.find("system log"), std::string::npos) << heard.err;
    const std::string records = file("records");
    const char end = kind == "stream" ? '\0' : '\n';
    std::vector<std::string> each;
    for (size_t at = 0, next; (next = records.find(end, at)) !=
                              std::string::npos;
         at = next + 1)
      each.push_back(records.substr(at, next - at));
    ASSERT_EQ(each.size(), 2u) << records;
    // Of the security facility (authpriv), as a notice: 10 * 8 + 5.
    const std::regex record("<85>[A-Z][a-z]{2} [ 1-3][0-9] "
                            "[0-9]{2}:[0-9]{2}:[0-9]{2} keldra-keys\\[[0-9]+\\]: "
                            "\\{\"time\":.*\"event\":\"(intent|done)\".*\\}");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(each[0], m, record)) << each[0];
    EXPECT_EQ(m[1], "intent");
    ASSERT_TRUE(std::regex_match(each[1], m, record)) << each[1];
    EXPECT_EQ(m[1], "done");
    EXPECT_NE(each[0].find("keys.enc"), std::string::npos) << each[0];
    for (const std::string &one : each) {
      EXPECT_EQ(stamps.count(one.substr(4, 15)), 1u) << one;
    }
  }
}

// A wait for the lock ends by the clock, not by a count of naps; and two
// commands that each need the other's folder take the two locks in one
// order, so that neither waits for the other to give up.
TEST_F(KeldraKeysAtOnce, LockWaitsEndByTheClockAndTwoFoldersLockInOneOrder) {
  if (const std::string why = strace_missing(); !why.empty())
    GTEST_SKIP() << why;
  // The lock held until the test lets it go: after far more of the tool's
  // naps, each cut to nothing, than 30 seconds of them would be.
  const std::string holder = "flock '" + path(".keldra-keys.lock") +
                             "' sh -c 'touch held; while [ ! -e release ]; "
                             "do sleep 0.05; done'";
  const std::string waiter =
      tool_command("add --filename keys.enc --filekey-file pass",
                   std::string(STRACE) + " -o naps -e trace=clock_nanosleep "
                                         "-e inject=clock_nanosleep:retval=0") +
      " 2> waiter.err; echo $? > waiter.status";
  const std::string script =
      "cd '" + dir.path() + "' && (" + holder + " &) && "
      "until [ -e held ]; do sleep 0.05; done && (" + waiter + ") & "
      "cd '" + dir.path() + "' && for i in $(seq 1200); do "
      "[ -e waiter.status ] && break; "
      "[ \"$(grep -c nanosleep naps 2>/dev/null)\" -ge 4000 ] 2>/dev/null && "
      "break; sleep 0.05; done; touch release; wait";
  run("(" + script + ") >/dev/null 2>&1");
  EXPECT_EQ(file("waiter.status"), "0\n") << file("waiter.err");

  for (const char *folder : {"a", "b"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0700), 0);
    ASSERT_EQ(run("cp '" + path("keys.enc") + "' '" + path("pass") + "' '" +
                  path(folder) + "/'"),
              0);
  }
  std::string key_a = "a/pass", key_b = "b/pass";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    const std::string new_a = "b/for-a-" + n + ".key",
                      new_b = "a/for-b-" + n + ".key";
    const auto rekey = [&](const std::string &file, const std::string &key,
                           const std::string &made) {
      return "(" +
             tool_command("rekey --filename " + file + " --filekey-file " +
                              key + " --new-filekey-file " + made + " --yes",
                          "timeout 120") +
             " >/dev/null 2>&1; echo $? > '" + path(file + ".status") + "')";
    };
    ASSERT_EQ(run(rekey("a/keys.enc", key_a, new_a) + " & " +
                  rekey("b/keys.enc", key_b, new_b) + " & wait"),
              0);
    EXPECT_EQ(file("a/keys.enc.status"), "0\n");
    EXPECT_EQ(file("b/keys.enc.status"), "0\n");
    key_a = new_a;
    key_b = new_b;
  }
  // Where a key file lives its lock file stays after a change there. (In
  // the race above, the rekey that made a/'s lock file for its new file key
  // may remove it again; the next writer makes it anew.)
  ASSERT_EQ(tool("add --filename a/keys.enc --filekey-file " + key_a).status,
            0);
  EXPECT_EQ(kind_at("a/.keldra-keys.lock"), "file") << "a key file's folder";
}

// A killed edit's plain copy goes at once, by its watcher; and when the
// watcher is killed too, with the next keldra-keys command of any kind.
TEST_F(KeldraKeysAtOnce, AKilledEditsCopyGoesAtOnceOrWithTheNextCommand) {
  // The copies go to the test's own memory folder, runtime().
  const std::string env = "XDG_RUNTIME_DIR='" + runtime() + "' ";
  // An editor that waits for the test, but not for ever.
  dir.write("waiting.sh",
            "#!/bin/sh\ntouch '" + path("editing") + "'\nfor i in $(seq 1200); "
            "do [ -e '" + path("go") + "' ] && exit 1; sleep 0.05; done\n",
            0755);
  const auto copies = [&] {
    return run("ls -d '" + runtime() + "'/keldra-edit-* >/dev/null 2>&1") == 0;
  };
  const auto until = [](const std::function<bool()> &done) {
    return wait_until(done);
  };
  for (const char *whom : {"the edit", "the edit and its watcher"}) {
    SCOPED_TRACE(whom);
    unlink(path("editing").c_str());
    unlink(path("go").c_str());
    const bool all = std::string(whom).find("watcher") != std::string::npos;
    run("cd '" + dir.path() + "' && " + env + "EDITOR='" +
        path("waiting.sh") + "' VISUAL= setsid sh -c 'echo $$ > edit.pid; "
        "exec " + KELDRA_TOOL_PATH +
        " edit --filename keys.enc --filekey-file pass' < /dev/null "
        ">/dev/null 2>&1 &");
    ASSERT_TRUE(until([&] { return kind_at("editing") == "file"; }));
    const std::string pid =
        file("edit.pid").substr(0, file("edit.pid").find('\n'));
    // Whatever fails below, nothing the case started outlives it.
    struct Ends {
      std::string group, go;
      ~Ends() { run("touch '" + go + "'; kill -KILL -" + group + " 2>/dev/null"); }
    } ends{pid, path("go")};
    ASSERT_TRUE(copies());
    if (all) {
      // Stopped first, all of them: a group killed at once is killed one
      // process after another, and a watcher still running when the edit
      // has died would wipe the copy before its own kill reached it.
      run("kill -STOP -" + pid + "; kill -KILL -" + pid);
    } else {
      run("kill -KILL " + pid);
    }
    if (!all) {
      EXPECT_TRUE(until([&] { return !copies(); }))
          << "the watcher did not wipe the copy";
    } else {
      ASSERT_TRUE(copies()) << "nothing was left to remove";
      const ToolRun next = tool("--version", env);
      EXPECT_EQ(next.status, 0);
      EXPECT_NE(next.err.find("the plain copy of a keldra-keys edit that was "
                              "interrupted"),
                std::string::npos)
          << next.err;
      EXPECT_FALSE(copies());
    }
  }
}

// The new bytes are synced before the rename that puts them in place.
TEST_F(KeldraKeysAtOnce, TheNewFileIsSyncedBeforeItIsPutInPlace) {
  if (const std::string why = strace_blind(); !why.empty())
    GTEST_SKIP() << why;
  const std::string log = path("trace");
  ASSERT_EQ(tool("add --filename keys.enc --filekey-file pass",
                 std::string(STRACE) + " -o '" + log +
                     "' -e trace=openat,pwrite64,fsync,linkat,renameat,"
                     "renameat2")
                .status,
            0);
  std::istringstream lines(file("trace"));
  std::string staged; // the descriptor of the staged file
  bool synced = false, committed = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("O_TMPFILE") != std::string::npos)
      staged = line.substr(line.rfind("= ") + 2);
    if (!staged.empty() && line.rfind("fsync(" + staged + ")", 0) == 0)
      synced = true;
    if (!staged.empty() && line.rfind("pwrite64(" + staged + ",", 0) == 0)
      synced = false; // written again after the sync
    if (line.rfind("renameat", 0) == 0 &&
        line.find("\"keys.enc\"") != std::string::npos) {
      committed = true;
      EXPECT_TRUE(synced) << "renamed before its bytes were synced";
    }
  }
  EXPECT_TRUE(committed) << file("trace");
}

// Each folder is synced before anything relies on a new name in it: the
// plain backup's old inode is wiped only once its sealed copy's name is on
// disk, a drop-in is put only in a folder whose own name is, and a record
// goes only into an audit log whose name is.
TEST_F(KeldraKeysAtOnce, EachFolderIsSyncedBeforeANameInItIsReliedOn) {
  if (const std::string why = strace_blind(); !why.empty())
    GTEST_SKIP() << why;
  ASSERT_EQ(tool("generate --ids 1-2 --out plain.txt").status, 0);
  ASSERT_EQ(tool("add --filename plain.txt").status, 0);
  const std::string credentials_why = use_test_host_key(path("host.secret"));
  if (credentials_why.empty()) {
    ASSERT_EQ(tool("generate-filekey --credential-out fk.cred").status, 0);
    ASSERT_EQ(tool("encrypt --in plain.txt --out sealed.enc "
                   "--filekey-credential fk.cred")
                  .status,
              0);
    ASSERT_EQ(mkdir(path("units").c_str(), 0755), 0);
  }
  struct Case {
    const char *what;
    std::string command;
    std::string named;    // the call that makes the name; its folder first
    std::string relied;   // the first that relies on it, after
  };
  for (const Case &c : {
           Case{"a plain backup sealed",
                "rekey --filename plain.txt --new-filekey-file new.key --yes",
                "renameat2?\\((\\d+), \"[^\"]*\", \\d+, \"plain.txt.~1~\"",
                "pwrite64\\(BACKUP, \"\\\\0"},
           Case{"a drop-in's folder",
                "systemd-unit --unit srv --filename '" + path("sealed.enc") +
                    "' --filekey-credential '" + path("fk.cred") +
                    "' --out units",
                "mkdirat\\((\\d+), \"srv.service.d\", 0755",
                "(linkat|renameat2?)\\(.*\"keldra.conf\""},
           Case{"a new audit log",
                "--audit-log audit.log add --filename plain.txt "
                "--filekey-file new.key",
                "openat\\((\\d+), \"audit.log\", [^)]*O_EXCL",
                "write\\(LOG, "},
       }) {
    SCOPED_TRACE(c.what);
    if (c.command.rfind("systemd-unit", 0) == 0 && !credentials_why.empty())
      continue;
    const std::string log = path("trace");
    const ToolRun r =
        tool(c.command, std::string(STRACE) + " -o '" + log +
                            "' -e trace=openat,mkdirat,fsync,renameat,"
                            "renameat2,linkat,pwrite64,write");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> calls;
    std::istringstream lines(file("trace"));
    for (std::string line; std::getline(lines, line);)
      calls.push_back(line);
    // The descriptors the reliance is on: the old backup, the audit log.
    std::string relied = c.relied;
    std::smatch m;
    for (const auto &[mark, name] :
         std::vector<std::pair<std::string, std::string>>{
             {"BACKUP", "plain.txt.~1~\", O_RDWR"}, {"LOG", "audit.log\""}})
      for (const std::string &call : calls)
        if (relied.find(mark) != std::string::npos &&
            call.rfind("openat(", 0) == 0 &&
            call.find(name) != std::string::npos &&
            std::regex_search(call, m, std::regex("= (\\d+)$")))
          relied.replace(relied.find(mark), mark.size(), m[1].str());
    size_t named = calls.size();
    std::string folder;
    for (size_t i = 0; i < calls.size() && named == calls.size(); ++i)
      if (std::regex_search(calls[i], m, std::regex(c.named))) {
        named = i;
        folder = m[1];
      }
    ASSERT_LT(named, calls.size()) << file("trace");
    bool synced = false, reached = false;
    for (size_t i = named + 1; i < calls.size() && !reached; ++i) {
      synced = synced || calls[i].rfind("fsync(" + folder + ")", 0) == 0;
      reached = std::regex_search(calls[i], std::regex(relied));
    }
    EXPECT_TRUE(reached) << relied << " in\n" << file("trace");
    EXPECT_TRUE(synced) << "relied on before its folder was synced:\n"
                        << file("trace");
  }
}

// A key file the server would refuse is no file to change: the change is
// refused as it is read, with the server's own report, and nothing is
// written, kept or staged.
TEST_F(KeldraKeysAtOnce, AKeyFileTheServerRefusesIsNotChanged) {
  dir.write("bad.txt", "1;zz\n");
  const ToolRun r = tool("add --filename bad.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Invalid key at bad.txt line 1, column 3"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("'bad.txt' is not a key file the server accepts; "
                       "nothing was written"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(file("bad.txt"), "1;zz\n");
  EXPECT_EQ(run("ls -A '" + dir.path() + "' | grep -v -x -e bad.txt -e "
                ".keldra-keys.lock -e pass -e keys.txt -e keys.enc"),
            1)
      << "something was written";
}

// A change killed between keeping its backup and its rename leaves the key
// file with a second name, its backup's: the next change takes that for
// its own backup, and says so, rather than warn of a hard link.
TEST_F(KeldraKeysAtOnce, ABackupAChangeLeftAsTheFileItselfIsTheNextOnes) {
  const std::string before = file("keys.txt");
  ASSERT_EQ(link(path("keys.txt").c_str(), path("keys.txt.~1~").c_str()), 0);
  // A later backup beside it, that is no name of the file.
  dir.write("keys.txt.~2~", before);
  const ToolRun r = tool("add --filename keys.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("'keys.txt.~1~' is 'keys.txt' itself, as a change that "
                       "was interrupted left it; it is the backup of this "
                       "change"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("other name"), std::string::npos) << r.err;
  EXPECT_EQ(file("keys.txt.~1~"), before);
  EXPECT_NE(file("keys.txt"), before);
  EXPECT_EQ(access(path("keys.txt.~3~").c_str(), F_OK), -1);
  struct stat st {};
  ASSERT_EQ(stat(path("keys.txt.~1~").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

// Nothing a change makes is open to other users even for a moment: every
// file and folder is made for its owner alone, and only then given what
// others may have of it.
TEST_F(KeldraKeysAtOnce, NothingItMakesIsOpenToOthersEvenForAMoment) {
  if (const std::string why = strace_blind(); !why.empty())
    GTEST_SKIP() << why;
  ASSERT_EQ(mkdir(path("new").c_str(), 0755), 0);
  ASSERT_EQ(rename(path("keys.txt").c_str(), path("new/keys.txt").c_str()), 0);
  for (const std::string &command :
       {std::string("--audit-log new/audit.log add --filename new/keys.txt"),
        std::string("--audit-log new/audit.log generate --ids 1 --out "
                    "new/fresh.txt"),
        std::string("--audit-log new/audit.log edit --filename new/keys.txt")}) {
    SCOPED_TRACE(command);
    unlink(path("trace").c_str());
    const ToolRun r =
        tool(command, "EDITOR=true VISUAL= " + std::string(STRACE) +
                          " -f -y -o '" + path("trace") +
                          "' -e trace=open,openat,mkdir,mkdirat",
             "< /dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t made = 0;
    std::istringstream lines(file("trace"));
    for (std::string line; std::getline(lines, line);) {
      const bool creates = line.find("O_CREAT") != std::string::npos ||
                           line.find("O_TMPFILE") != std::string::npos;
      const bool folder = line.find("mkdir") != std::string::npos;
      // In the folders the change is about (not, say, a profiler's).
      const bool ours = line.find(dir.path()) != std::string::npos ||
                        line.find(runtime()) != std::string::npos;
      if ((!creates && !folder) || !ours)
        continue;
      ++made;
      EXPECT_NE(line.find(folder ? ", 0700)" : ", 0600)"), std::string::npos)
          << line;
    }
    EXPECT_GT(made, 0u) << file("trace");
  }
}

} // namespace
} // namespace keldra_test
