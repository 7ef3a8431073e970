// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Key files that remember: a numbered backup before every change, labels and
// ages in comment lines the plugin skips, and an audit trail of every change.
#include "tests/support/tool_runner.h"

#include <cstring>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "keyfile/container.h"

namespace keldra_test {
namespace {

constexpr char FILE_KEY[] = "the records file key, long enough";

class KeldraKeysRecords : public ToolTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(make_key_files(FILE_KEY, "--ids 1-3 --label 'first keys'"));
  }
  bool exists(const std::string &name) {
    return access(path(name).c_str(), F_OK) == 0;
  }
  std::string python(const std::string &file_name, const std::string &expr) {
    const std::string out = path("py.out");
    run("python3 -c 'import json,sys; " + expr + "' '" + path(file_name) +
        "' > '" + out + "' 2>&1");
    std::string value = file("py.out");
    if (!value.empty() && value.back() == '\n')
      value.pop_back();
    return value;
  }
  std::string opened(const std::string &name, const std::string &key) {
    auto text = keyfile::open_container(file(name), key);
    return text ? std::string(text->view()) : "";
  }
};

// Each change keeps the file it replaces under the next number, a name that
// never changes; the oldest beyond the count go only after the change.
TEST_F(KeldraKeysRecords, EachChangeKeepsTheOldFileUnderANameThatNeverChanges) {
  const std::string key = " --filekey-file pass";
  std::vector<std::string> versions = {file("keys.enc")};
  for (const std::string &command : std::vector<std::string>{
           "add --filename keys.enc" + key,
           "remove --filename keys.enc --id 4 --yes" + key,
           "add --filename keys.enc" + key,
           "encrypt --in keys.txt --out keys.enc --force" + key}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(tool(command).status, 0);
    versions.push_back(file("keys.enc"));
    const std::string newest =
        "keys.enc.~" + std::to_string(versions.size() - 1) + "~";
    EXPECT_EQ(file(newest), versions[versions.size() - 2]);
  }
  // Three kept by default: the first fell off, the others kept their names.
  EXPECT_FALSE(exists("keys.enc.~1~"));
  for (int n = 2; n <= 4; ++n)
    EXPECT_EQ(file("keys.enc.~" + std::to_string(n) + "~"), versions[n - 1]);
  // None is made, and none removed, with 0.
  ASSERT_EQ(tool("--keep-backups 0 add --filename keys.enc" + key).status, 0);
  EXPECT_FALSE(exists("keys.enc.~5~"));
  EXPECT_TRUE(exists("keys.enc.~2~"));

  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("keys.enc").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path("keys.enc").c_str(), 0640), 0);
    ASSERT_EQ(tool("add --filename keys.enc" + key).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(path("keys.enc.~5~").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }

  // Many backups: check loads the newest through the plugin and counts the
  // rest, and says so; JSON says of those it did not load neither yes nor
  // no.
  ASSERT_EQ(tool("generate --ids 1-2 --out many.txt").status, 0);
  for (int n = 1; n <= 40; ++n)
    dir.write("many.txt.~" + std::to_string(n) + "~", file("many.txt"), 0600);
  const ToolRun many = tool("check --filename many.txt");
  EXPECT_EQ(many.status, 0) << many.err;
  EXPECT_NE(many.out.find("backups: 40; the newest 16 loaded, 16 of them with "
                          "this file key, and the 24 older not loaded"),
            std::string::npos)
      << many.out;
  dir.write("many.json", tool("check --json --filename many.txt").out);
  const std::string loads = path("loads");
  run("python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))"
      "[\"backups\"]; print(len(b), [x[\"number\"] for x in b if x[\"loads\"]"
      " is None][:2])' '" + path("many.json") + "' > '" + loads + "'");
  EXPECT_EQ(file("loads"), "40 [24, 23]\n");
}

// restore shows what it changes and which backups remain, puts a backup
// back byte for byte where the server's file key opens it, and seals one
// from before a rekey under that key, so the server's setting holds.
TEST_F(KeldraKeysRecords, RestoreKeepsTheServersFileKeyRight) {
  const std::string before = file("keys.enc");
  ASSERT_EQ(tool("add --filename keys.enc --filekey-file pass").status, 0);
  const ToolRun shown = tool("restore --filename keys.enc --filekey-file pass",
                             "", "< /dev/null");
  EXPECT_EQ(shown.status, 1) << "no yes and no terminal";
  for (const char *line :
       {"removed key 4", "'keys.enc' is replaced by 'keys.enc.~1~'",
        "as it is now is kept as keys.enc.~2~"})
    EXPECT_NE(shown.err.find(line), std::string::npos) << shown.err;
  ASSERT_EQ(
      tool("restore --filename keys.enc --filekey-file pass --yes").status, 0);
  EXPECT_EQ(file("keys.enc"), before);

  // After a rekey, the old backups need the old file key: without it the
  // restore is refused and says what the setting would have to become.
  dir.write("new.key", "the second records file key, long enough\n");
  ASSERT_EQ(tool("rekey --filename keys.enc --filekey-file pass "
                 "--new-filekey-file new.key --yes")
                .status,
            0);
  // A wrong file key passes the padding check one time in 256, and the
  // text is then noise the server refuses: the backup is sealed again,
  // with another salt, until new.key is plainly wrong for it.
  for (unsigned char tries = 1; keyfile::open_container(
           file("keys.enc.~2~"), "the second records file key, long enough");
       ++tries) {
    ASSERT_LT(tries, 20);
    const unsigned char salt[keyfile::SALT_LENGTH] = {tries};
    dir.write("keys.enc.~2~",
              keyfile::seal_container(opened("keys.enc.~2~", FILE_KEY),
                                      FILE_KEY, salt));
  }
  const std::string now = file("keys.enc");
  const ToolRun refused =
      tool("restore --filename keys.enc --filekey-file new.key --backup 2 "
           "--yes",
           "", "< /dev/null");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("filekey setting would have to become"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(file("keys.enc"), now);
  const ToolRun resealed =
      tool("restore --filename keys.enc --filekey-file new.key --backup 2 "
           "--backup-filekey-file pass --yes");
  ASSERT_EQ(resealed.status, 0) << resealed.err;
  EXPECT_NE(resealed.err.find("sealed under the file key of 'keys.enc'"),
            std::string::npos)
      << resealed.err;
  EXPECT_EQ(opened("keys.enc", "the second records file key, long enough"),
            opened("keys.enc.~2~", FILE_KEY));

  // A backup the server would refuse is never restored; none at all is said.
  dir.write("keys.enc.~9~", "2;" + hex_digits(32) + "\n");
  const ToolRun broken = tool(
      "restore --filename keys.enc --filekey-file new.key --backup 9 --yes");
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("System key id 1 is missing"), std::string::npos);
  dir.write("fresh.txt", "1;" + hex_digits(32) + "\n");
  const ToolRun none = tool("restore --filename fresh.txt --yes");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no backups of 'fresh.txt' yet"),
            std::string::npos)
      << none.err;
  // With none kept, the file as it is now is said not to be kept.
  const ToolRun unkept = tool("--keep-backups 0 restore --filename keys.enc "
                              "--filekey-file new.key --backup 4",
                              "", "< /dev/null");
  EXPECT_NE(unkept.err.find("as it is now is not kept"), std::string::npos)
      << unkept.err;

  // A routine restore warns only of the keys it takes away, and keeps the
  // backup it came from however few are kept, so that the same restore can
  // be run again.
  ASSERT_EQ(tool("generate --ids 1-2 --out routine.txt").status, 0);
  const std::string first = file("routine.txt");
  ASSERT_EQ(tool("add --filename routine.txt").status, 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ToolRun again = tool("--keep-backups 1 restore --filename "
                               "routine.txt --backup 1 --yes");
    ASSERT_EQ(again.status, 0) << again.err;
    std::istringstream said(again.err);
    for (std::string line; std::getline(said, line);) {
      if (line.find("system log") == std::string::npos &&
          line.find("warning: removed key 3") == std::string::npos) {
        EXPECT_EQ(line.find("warning:"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(again.err.find("are kept"), std::string::npos) << again.err;
    EXPECT_EQ(kind_at("routine.txt.~1~"), "file");
    EXPECT_EQ(file("routine.txt"), first);
  }
  EXPECT_EQ(kind_at("routine.txt.~2~"), "nothing") << "the oldest but the source";
}

// A wrong file key passes the container's padding check one time in 256,
// with noise for the text: a backup from before a rekey that the server's
// key seems to open so is opened with its own file key, given.
TEST_F(KeldraKeysRecords, ABackupTheServersKeySeemsToOpenIsOpenedWithItsOwn) {
  const std::string server_key = "the second records file key, long enough";
  dir.write("new.key", server_key + "\n");
  ASSERT_EQ(tool("rekey --filename keys.enc --filekey-file pass "
                 "--new-filekey-file new.key --yes")
                .status,
            0);
  const std::string old_text = opened("keys.enc.~1~", FILE_KEY);
  ASSERT_FALSE(old_text.empty());
  std::string seeming;
  for (unsigned int n = 0; seeming.empty() && n < 100000; ++n) {
    unsigned char salt[keyfile::SALT_LENGTH] = {};
    std::memcpy(salt, &n, sizeof n);
    const std::string sealed =
        keyfile::seal_container(old_text, FILE_KEY, salt);
    if (keyfile::open_container(sealed, server_key))
      seeming = sealed;
  }
  ASSERT_FALSE(seeming.empty());
  dir.write("keys.enc.~1~", seeming);
  const ToolRun r = tool("restore --filename keys.enc --filekey-file new.key "
                         "--backup 1 --backup-filekey-file pass --yes");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(opened("keys.enc", server_key), old_text);
}

// A sealed backup restored over a plain key file is written plain, as the
// file is: the server, which reads it with no file key, still starts.
TEST_F(KeldraKeysRecords, ASealedBackupRestoredOverAPlainFileIsWrittenPlain) {
  const std::string text = opened("keys.enc", FILE_KEY);
  ASSERT_FALSE(text.empty());
  dir.write("keys.txt.~1~", file("keys.enc"));
  const ToolRun r = tool("restore --filename keys.txt --backup 1 "
                         "--backup-filekey-file pass --yes");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(keyfile::is_container(file("keys.txt")));
  EXPECT_EQ(file("keys.txt"), text);
  const ToolRun checked = tool("check --filename keys.txt");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(KeldraKeysRecords, LabelsAndAgesAreKeptInCommentsTheServerSkips) {
  ASSERT_EQ(tool("add --filename keys.enc --filekey-file pass --label "
                 "payments")
                .status,
            0);
  const ToolRun listed = tool("list --filename keys.enc --filekey-file pass");
  EXPECT_NE(listed.out.find("         4   256        0d  payments"),
            std::string::npos)
      << listed.out;
  const ToolRun json =
      tool("list --filename keys.enc --filekey-file pass --json");
  dir.write("list.json", json.out);
  EXPECT_EQ(python("list.json",
                   "d=json.load(open(sys.argv[1])); print([(k[\"id\"], "
                   "k[\"label\"], k[\"age_days\"]) for k in d[\"keys\"]])"),
            "[(1, 'first keys', 0), (2, 'first keys', 0), (3, 'first keys', "
            "0), (4, 'payments', 0)]");
  EXPECT_EQ(tool("add --filename keys.enc --filekey-file pass --label "
                 "'a\"quote'")
                .status,
            2);

  // The metadata shown is that of the line that wins, not of one it
  // replaced.
  const std::string h = hex_digits(64, 5);
  dir.write("twice.txt",
            "# keldra-keys: key 1 made 2026-01-01T00:00:00Z by root, label "
            "\"old\"\n1;" + h + "\n1;" + h + "\n" +
                "# keldra-keys: key 2 made 2026-01-01T00:00:00Z by root, "
                "label \"first\"\n2;" + h +
                "\n# keldra-keys: key 2 made 2026-01-02T00:00:00Z by root, "
                "label \"second\"\n2;" + h + "\n");
  const ToolRun twice = tool("list --no-legend --filename twice.txt");
  EXPECT_NE(twice.out.find("         1   256   unknown  \n"),
            std::string::npos)
      << twice.out;
  EXPECT_NE(twice.out.find("  second\n"), std::string::npos) << twice.out;
  EXPECT_EQ(twice.out.find("first"), std::string::npos) << twice.out;

  // The comments change nothing the server serves.
  ASSERT_EQ(run("grep -v '^#' '" + path("keys.txt") + "' > '" +
                path("bare.txt") + "'"),
            0);
  EXPECT_EQ(tool("diff keys.txt bare.txt").status, 0);
  EXPECT_EQ(tool("check --filename bare.txt").status, 0);
}

// --max-age speaks of the newest key: old keys kept to read old data fail
// nothing, and a monitor goes green again once a new key is added.
TEST_F(KeldraKeysRecords, TheCryptoperiodIsJudgedByTheNewestKey) {
  const std::string h = hex_digits(64, 1);
  dir.write("aged.txt",
            "# keldra-keys: key 1 made 2020-01-01T00:00:00Z by root\n1;" + h +
                "\n# keldra-keys: key 2 made 2021-01-01T00:00:00Z by root\n2;" +
                h + "\n9;" + hex_digits(32) + "\n");
  const ToolRun old = tool("check --filename aged.txt --max-age 365 --strict");
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.err.find("the newest key, 2, was made"), std::string::npos)
      << old.err;
  EXPECT_EQ(old.err.find("key 1"), std::string::npos) << "old keys fail nothing";
  ASSERT_EQ(tool("add --filename aged.txt").status, 0);
  const ToolRun renewed =
      tool("check --filename aged.txt --max-age 365 --strict");
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_NE(renewed.out.find("newest key: 10, made"), std::string::npos)
      << renewed.out;
  // A file whose keys have no dates cannot be judged, and says so.
  dir.write("bare.txt", "1;" + h + "\n");
  EXPECT_NE(tool("check --filename bare.txt --max-age 365").err.find(
                "has a date"),
            std::string::npos);
}

TEST_F(KeldraKeysRecords, EachChangeIsRecordedAsIntentAndOutcomeWithoutAKey) {
  for (const std::string &command : std::vector<std::string>{
           "add --filename keys.enc --filekey-file pass",
           "remove --filename keys.enc --filekey-file pass --id 2 --yes",
           "generate --ids 1-2 --out keys.txt --force"}) {
    SCOPED_TRACE(command);
    const std::string behind_sudo =
        command.rfind("generate", 0) == 0 ? "SUDO_USER=alice" : "";
    ASSERT_EQ(tool("--audit-log audit.log " + command, behind_sudo).status, 0);
  }
  EXPECT_EQ(python("audit.log",
                   "r=[json.loads(l) for l in open(sys.argv[1])]; "
                   "print([(i[\"command\"], i[\"added\"], i[\"removed\"], "
                   "i[\"changed\"], len(i[\"old_sha256\"]), "
                   "len(i[\"new_sha256\"]), o[\"event\"], "
                   "(o[\"change\"], o[\"command\"], o[\"file\"]) == "
                   "(i[\"change\"], i[\"command\"], i[\"file\"])) for i, o in "
                   "zip(r[0::2], r[1::2])])"),
            "[('add', [4], [], [], 64, 64, 'done', True), "
            "('remove', [], [2], [], 64, 64, 'done', True), "
            "('generate', [], [3], [1, 2], 64, 64, 'done', True)]");
  EXPECT_EQ(python("audit.log",
                   "r=[json.loads(l) for l in open(sys.argv[1])]; "
                   "print(r[0][\"file\"] == sys.argv[1][:-9] + \"keys.enc\", "
                   "r[4][\"sudo_user\"])"),
            "True alice")
      << "the whole path; sudo's user";
  const std::string keys = file("keys.txt");
  EXPECT_EQ(file("audit.log").find(keys.substr(keys.find("\n1;") + 3, 16)),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path("audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A record that cannot be written stops the change.
  const std::string before = file("keys.enc");
  mkdir(path("folder").c_str(), 0700);
  const ToolRun r = tool("--audit-log folder add --filename keys.enc "
                         "--filekey-file pass");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("audit log"), std::string::npos) << r.err;
  EXPECT_EQ(file("keys.enc"), before);
}

// Another run that appends to the audit log at once holds it for a moment:
// a change waits for it, rather than giving up on its record.
TEST_F(KeldraKeysRecords, ARecordWaitsForAnotherRunsAppend) {
  if (const std::string why = strace_missing(); !why.empty())
    GTEST_SKIP() << why;
  dir.write("audit.log", "", 0600);
  Background holder("exec flock '" + path("audit.log") + "' cat");
  ASSERT_TRUE(wait_until([&] { return holds_a_lock(holder.pid()); }))
      << "the audit log was locked";
  // The trace shows the change's first try at the audit log's lock.
  Background adding(tool_exec("--audit-log audit.log add --filename keys.txt",
                              std::string(STRACE) + " -o '" + path("trace") +
                                  "' -e trace=flock") +
                    " > '" + path("add.err") + "' 2>&1");
  ASSERT_TRUE(wait_until([&] {
    return file("trace").find("EWOULDBLOCK") != std::string::npos ||
           file("trace").find("EAGAIN") != std::string::npos;
  })) << file("trace");
  holder.close_input();
  const int status = adding.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << file("add.err");
  EXPECT_EQ(python("audit.log", "print([json.loads(l)[\"event\"] for l in "
                                "open(sys.argv[1])])"),
            "['intent', 'done']")
      << file("add.err");

  // A writer that takes no lock puts a file at a new file's name while the
  // change waits so: that file is kept, without --force, and so said.
  unlink(path("trace").c_str());
  Background again("exec flock '" + path("audit.log") + "' cat");
  ASSERT_TRUE(wait_until([&] { return holds_a_lock(again.pid()); }));
  Background making(tool_exec("--audit-log audit.log generate --ids 1-2 --out "
                              "new.txt",
                              std::string(STRACE) + " -o '" + path("trace") +
                                  "' -e trace=flock") +
                    " > '" + path("new.err") + "' 2>&1");
  ASSERT_TRUE(wait_until([&] {
    return file("trace").find("EWOULDBLOCK") != std::string::npos ||
           file("trace").find("EAGAIN") != std::string::npos;
  })) << file("trace");
  dir.write("new.txt", "another writer's\n");
  again.close_input();
  const int made = making.wait();
  EXPECT_TRUE(WIFEXITED(made) && WEXITSTATUS(made) == 1) << file("new.err");
  EXPECT_NE(file("new.err").find("'new.txt' exists; it is kept (--force "
                                 "replaces it)"),
            std::string::npos)
      << file("new.err");
  EXPECT_EQ(file("new.txt"), "another writer's\n");
}

// The intent of a change says what the file had: nothing at all for one it
// makes, the digest of the old bytes for one it replaces. A key that is not
// there is not removed: nothing is written, kept or recorded.
TEST_F(KeldraKeysRecords, AnIntentSaysWhatTheFileHadBefore) {
  const std::string log = " --audit-log audit.log ";
  ASSERT_EQ(tool(log + "generate --ids 1-2 --out new.txt").status, 0);
  // A change records twice, its intent and its outcome: a system log that
  // cannot be reached is said once, with the audit log that has them.
  const ToolRun added = tool(log + "add --filename new.txt");
  ASSERT_EQ(added.status, 0) << added.err;
  size_t said = 0;
  for (size_t at = added.err.find("no system log is reachable");
       at != std::string::npos;
       at = added.err.find("no system log is reachable", at + 1))
    ++said;
  EXPECT_LE(said, 1u) << added.err;
  const int probe = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  const bool no_log =
      connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) !=
      0;
  close(probe);
  if (no_log) {
    EXPECT_EQ(said, 1u) << added.err;
    EXPECT_NE(added.err.find("the changes of this run are recorded in "
                             "'audit.log' alone"),
              std::string::npos)
        << added.err;
  }
  const std::string intents =
      "[l for l in map(json.loads, open(sys.argv[1])) "
      "if l[\"event\"] == \"intent\"]";
  EXPECT_EQ(python("audit.log",
                   "i = " + intents + "[0]; print(i[\"created\"], "
                   "i[\"old_sha256\"], i[\"added\"], i[\"removed\"], "
                   "i[\"changed\"], \"old_keys\" in i)"),
            "True None [1, 2] [] [] False");
  EXPECT_EQ(python("audit.log",
                   "import hashlib; i = " + intents + "[1]; "
                   "print(i[\"created\"], i[\"old_sha256\"] == hashlib.sha256("
                   "open(sys.argv[1][:-9] + \"new.txt.~1~\", \"rb\").read())"
                   ".hexdigest(), i[\"new_sha256\"] == hashlib.sha256("
                   "open(sys.argv[1][:-9] + \"new.txt\", \"rb\").read())"
                   ".hexdigest(), i[\"added\"], i[\"removed\"])"),
            "False True True [3] []");
  // Each change's records share an id of their own: 16 hex digits.
  EXPECT_EQ(python("audit.log",
                   "import re; r = list(map(json.loads, open(sys.argv[1]))); "
                   "print(len(r), all(re.fullmatch(\"[0-9a-f]{16}\", x["
                   "\"change\"]) for x in r), len({x[\"change\"] for x in "
                   "r}), r[0][\"change\"] == r[1][\"change\"])"),
            "4 True 2 True");

  const std::string before = file("new.txt");
  const std::string records = file("audit.log");
  const ToolRun r = tool(log + "remove --filename new.txt --id 99 --yes");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("has no key 99; nothing was written"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("removed key"), std::string::npos) << r.err;
  EXPECT_EQ(file("new.txt"), before);
  EXPECT_FALSE(exists("new.txt.~2~"));
  EXPECT_EQ(file("audit.log"), records);

  // That no system log takes the records is said before the change is
  // made: a run killed as it puts the new file in place has said it.
  if (no_log && strace_missing().empty()) {
    const ToolRun killed =
        tool("add --filename new.txt",
             std::string(STRACE) + " -o /dev/null -e trace=renameat,renameat2 "
                                   "-e inject=renameat,renameat2:signal=SIGKILL:when=1");
    EXPECT_EQ(killed.status, 137) << killed.err;
    EXPECT_NE(killed.err.find("no system log is reachable"), std::string::npos)
        << killed.err;
    EXPECT_EQ(file("new.txt"), before);
  }
}

// A file replaced whose keys could not be read (a container, without its
// file key) has its old keys recorded as unknown, not as none removed; and
// each intent names who made the change.
TEST_F(KeldraKeysRecords, AnIntentOverKeysItCouldNotReadSaysSo) {
  ASSERT_EQ(tool("--audit-log audit.log generate --ids 1-2 --out keys.enc "
                 "--force")
                .status,
            0);
  EXPECT_EQ(python("audit.log",
                   "i = [l for l in map(json.loads, open(sys.argv[1])) "
                   "if l[\"event\"] == \"intent\"][0]; "
                   "print(i[\"created\"], i[\"old_keys\"], \"removed\" in i, "
                   "\"changed\" in i, i[\"added\"], i[\"user\"])"),
            "False unknown False False [1, 2] " +
                std::string(getpwuid(geteuid())->pw_name));
}

} // namespace
} // namespace keldra_test
