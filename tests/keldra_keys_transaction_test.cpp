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
#include <dirent.h>
#include <map>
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
  // follows the tool alone, not the editor or systemd-creds it runs, whose
  // calls are theirs to vary. A run that does not get as far as the call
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
    // A later run works, and removes what a killed run had to leave.
    std::string next = c.next;
    if (next.empty())
      next = "edit --filename w/" + c.target +
             (changed ? c.new_key
                      : c.folder == "t" ? " --filekey-file w/pass" : "");
    const ToolRun later = tool(next, "EDITOR='" + path("keep.sh") + "' VISUAL=",
                               "< /dev/null");
    EXPECT_EQ(later.status, 0) << later.err;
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
    EXPECT_NE(run("grep -r -l -F -f '" + path("secrets") + "' '" +
                  runtime() + "' >/dev/null 2>&1"),
              0)
        << "an edit copy is left in the memory folder: " << in_runtime();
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
        // The break was made: strace tampers only with what it traces.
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
        if (how.rfind("signal=", 0) == 0) {
          EXPECT_EQ(r.status, 137) << injected << ": not killed" << made();
        } else {
          EXPECT_NE(trace.find("(INJECTED)"), std::string::npos)
              << injected << ": not failed" << made();
        }
        expect_whole(c, before, r, injected);
        ++runs;
      }
    EXPECT_GT(runs, 5);
  }

  static constexpr const char *SYSCALLS =
      "write,pwrite64,fsync,linkat,renameat,renameat2,unlinkat,fchown,"
      "fchmod,ftruncate";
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

// A record cut short by a full disk leaves the next one whole.
TEST_F(KeldraKeysAtOnce, EachRecordStartsOnALineOfItsOwn) {
  dir.write("audit.log", "{\"time\":\"2026-12-21T00:00:00Z\",\"ev");
  ASSERT_EQ(tool("--audit-log audit.log add --filename keys.enc "
                 "--filekey-file pass")
                .status,
            0);
  std::istringstream lines(file("audit.log"));
  std::string line;
  std::getline(lines, line); // the one cut short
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

} // namespace
} // namespace keldra_test
