// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// keldra-keys run by root where other users own or can write the folders:
// the server's user (srv), whose process may have been taken over, owns the
// key folder; a stranger (mal) shares a sticky folder. Nothing either of
// them plants makes root write, chown, read or hang.
#include "tests/support/test_users.h"
#include "tests/support/tool_runner.h"

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "keyfile/container.h"

namespace keldra_test {
namespace {

constexpr char FILE_KEY[] = "a file key strong enough for tests";
constexpr char VICTIM[] = "root's own secret, which nobody may change\n";

class KeldraKeysAttack : public ToolTest {
protected:
  // A root-only file that an attacker would like root to write or read.
  void SetUp() override { dir.write("victim", VICTIM, 0600); }

  // The folder `name`, srv's, with srv's encrypted key file keys.enc (ids 1
  // to 3, one backup) and its file-key file pass.
  void make_server_folder(const std::string &name, const TestUser &srv) {
    ASSERT_EQ(mkdir(path(name).c_str(), 0750), 0);
    dir.write(name + "/pass", std::string(FILE_KEY) + "\n");
    ASSERT_EQ(tool("generate --ids 1-3 --out " + name + "/plain.txt").status, 0);
    ASSERT_EQ(tool("encrypt --in " + name + "/plain.txt --out " + name +
                   "/keys.enc --filekey-file " + name + "/pass")
                  .status,
              0);
    ASSERT_EQ(tool("add --filename " + name + "/keys.enc --filekey-file " +
                   name + "/pass")
                  .status,
              0);
    run("chown -R " + std::to_string(srv.uid) + ":" + std::to_string(srv.gid) +
        " '" + path(name) + "'");
  }
  // What root would lose: the victim's bytes, owner and mode.
  std::string victim() {
    struct stat st {};
    lstat(path("victim").c_str(), &st);
    return file("victim") + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_mode & 07777);
  }
  // Staged files left in a folder.
  std::string staged_in(const std::string &folder) {
    const std::string out = path(".staged");
    run("ls -a '" + path(folder) + "' | grep keldra-tmp > '" + out + "'");
    return file(".staged");
  }
  // An editor for `edit` that adds a key.
  std::string adding_editor() {
    dir.write("add-key.sh",
              "#!/bin/sh\necho '9;" + hex_digits(64, 9) + "' >> \"$1\"\n",
              0755);
    return "EDITOR='" + path("add-key.sh") + "' VISUAL=";
  }
};

// Each name a changing command touches, planted by srv in its own folder
// as a link to root's file, a folder and a FIFO, and each name the tool
// calls its own as one of root's files that srv renamed there (in a folder
// it opened to all): root's file stays as it was, nothing hangs, and the
// plant is left as it is.
TEST_F(KeldraKeysAttack, NamesPlantedInTheServersFolderLeadRootNowhere) {
  KELDRA_NEED_USERS(srv, mal);
  (void)mal;
  make_server_folder("template", srv);
  dir.write("plain.txt", file("template/plain.txt"));
  const std::string key = " --filekey-file s/pass";
  // A staged file a killed run left, by its name: one more name of the
  // tool's own.
  const std::string stale = ".keys.enc.keldra-tmp-planted";
  struct Command {
    std::string args, prefix;
    std::vector<std::string> names; // besides the lock and the audit log
  };
  const std::vector<Command> commands = {
      {"add --filename s/keys.enc" + key, "",
       {"keys.enc", "keys.enc.~2~", "pass", stale}},
      {"remove --filename s/keys.enc --id 2 --yes" + key, "",
       {"keys.enc", "keys.enc.~2~", "pass"}},
      {"rekey --filename s/keys.enc --new-filekey-file s/new.key --yes" + key,
       "", {"keys.enc", "keys.enc.~2~", "new.key", "pass"}},
      {"restore --filename s/keys.enc --yes" + key, "",
       {"keys.enc", "keys.enc.~1~", "keys.enc.~2~", "pass"}},
      {"edit --filename s/keys.enc" + key, adding_editor(),
       {"keys.enc", "keys.enc.~2~", "pass"}},
      {"generate --ids 1-2 --force --out s/out.txt", "", {"out.txt"}},
      {"encrypt --in plain.txt --force --out s/out.txt" + key, "",
       {"out.txt", "pass"}},
      {"decrypt --in s/keys.enc --force --out s/out.txt" + key, "",
       {"out.txt", "pass"}},
  };
  // The names whose file the tool takes for its own, and may change,
  // remove or trust: not those it was told to read or replace.
  const auto own = [&](const std::string &name) {
    return name != "keys.enc" && name != "out.txt" && name != "pass";
  };
  const std::string before = victim();
  int round = 0;
  for (const Command &c : commands) {
    std::vector<std::string> names = c.names;
    names.push_back(".keldra-keys.lock");
    names.push_back("audit.log");
    for (const std::string &name : names)
      for (const std::string kind : {"link", "folder", "fifo", "root's"}) {
        if (kind == "root's" && !own(name))
          continue;
        SCOPED_TRACE(c.args + " with " + name + " as a " + kind);
        run("rm -rf '" + path("s") + "' && cp -a '" + path("template") +
            "' '" + path("s") + "'");
        const std::string planted = path("s/" + name);
        unlink(planted.c_str());
        if (kind == "link") {
          ASSERT_EQ(symlink(path("victim").c_str(), planted.c_str()), 0);
        } else if (kind == "folder") {
          ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
        } else if (kind == "fifo") {
          ASSERT_EQ(mkfifo(planted.c_str(), 0644), 0);
        }
        if (kind == "root's") {
          // One of root's secrets in srv's folder, renamed by srv, who
          // opened the folder to everyone.
          dir.write("s/" + name, VICTIM, 0600);
          ASSERT_EQ(chmod(path("s").c_str(), 0777), 0);
        } else {
          give(planted, srv);
        }
        // What root's file is: its bytes, owner and mode.
        const auto root_file = [&] {
          struct stat st {};
          lstat(planted.c_str(), &st);
          return file("s/" + name) + " " + std::to_string(st.st_uid) + " " +
                 std::to_string(st.st_mode);
        };
        const std::string plant = kind == "root's" ? root_file() : "";
        const ToolRun r =
            tool("--audit-log s/audit.log " + c.args,
                 c.prefix + " timeout 20", "< /dev/null");
        EXPECT_NE(r.status, 124) << "it hung";
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
        EXPECT_EQ(victim(), before) << r.err;
        EXPECT_EQ(kind_at("s/" + name), kind == "root's" ? "file" : kind)
            << "the plant was touched";
        if (kind == "root's") {
          EXPECT_EQ(root_file(), plant) << "root's file was changed: " << r.err;
          // Trusted, it would have made root seal the key file under it,
          // or keep the record in it.
          if (name == "new.key" || name == "audit.log") {
            EXPECT_EQ(r.status, 1) << "it was taken";
          }
        }
        EXPECT_EQ(staged_in("s"), name == stale ? stale + "\n" : "")
            << "a refusal left its staged file";
        ++round;
      }
  }
  EXPECT_GT(round, 50);
}

// Every open for writing in srv's folder refuses links or creates a name
// exclusively, and no owner or mode is changed by a path: seen in the
// system calls themselves.
TEST_F(KeldraKeysAttack, NoWriteOrChangeOfOwnerGoesThroughAName) {
  KELDRA_NEED_USERS(srv, mal);
  (void)mal;
  if (const std::string why = strace_blind(); !why.empty())
    GTEST_SKIP() << why;
  make_server_folder("s", srv);
  const std::string key = " --filekey-file s/pass";
  for (const std::string &command : std::vector<std::string>{
           "add --filename s/keys.enc" + key,
           "remove --filename s/keys.enc --id 2 --yes" + key,
           "rekey --filename s/keys.enc --new-filekey-file s/new.key --yes" +
               key,
           "restore --filename s/keys.enc --yes --filekey-file s/new.key "
           "--backup-filekey-file s/pass",
           "edit --filename s/keys.enc --filekey-file s/new.key",
           "generate --ids 1-2 --out s/out.txt",
           "decrypt --in s/keys.enc --force --out s/out.txt --filekey-file "
           "s/new.key",
           "generate-filekey --out s/other.key"}) {
    SCOPED_TRACE(command);
    const std::string log = path("trace");
    const ToolRun r = tool("--audit-log audit.log " + command,
                           adding_editor() + " " + STRACE + " -f -o '" + log +
                               "' -e trace=open,openat,creat,truncate,chmod,"
                               "fchmodat,chown,lchown,fchownat",
                           "< /dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool's own calls: those of the first process in the trace (an
    // editor it runs writes its copy as editors do).
    std::istringstream lines(file("trace"));
    int writes = 0;
    std::string tool_pid;
    for (std::string line; std::getline(lines, line);) {
      const std::string pid = line.substr(0, line.find(' '));
      if (tool_pid.empty())
        tool_pid = pid;
      if (pid != tool_pid)
        continue;
      line = line.substr(line.find_first_not_of(' ', pid.size()));
      const bool at_call = line.rfind("fchmodat(", 0) == 0 ||
                           line.rfind("fchownat(", 0) == 0;
      const bool by_path =
          line.rfind("chmod(", 0) == 0 || line.rfind("chown(", 0) == 0 ||
          line.rfind("lchown(", 0) == 0 || line.rfind("truncate(", 0) == 0 ||
          (at_call && line.find("AT_EMPTY_PATH") == std::string::npos);
      EXPECT_FALSE(by_path) << line;
      if (line.rfind("open", 0) != 0 && line.rfind("creat", 0) != 0)
        continue;
      const bool writing = line.find("O_WRONLY") != std::string::npos ||
                           line.find("O_RDWR") != std::string::npos ||
                           line.find("O_CREAT") != std::string::npos ||
                           line.find("O_TRUNC") != std::string::npos;
      const bool own_stream = line.find("\"/dev/null\"") != std::string::npos ||
                              line.find("\"/dev/tty\"") != std::string::npos;
      if (!writing || own_stream)
        continue;
      ++writes;
      EXPECT_TRUE(line.find("O_NOFOLLOW") != std::string::npos ||
                  line.find("O_EXCL") != std::string::npos ||
                  line.find("O_TMPFILE") != std::string::npos)
          << line;
      EXPECT_EQ(line.find("O_TRUNC"), std::string::npos) << line;
    }
    EXPECT_GT(writes, 0) << "the trace saw the writes";
  }
}

// In a sticky folder that everybody can write, a stranger's file, link or
// dangling link is never written, followed or created through.
TEST_F(KeldraKeysAttack, AStrangersNamesInASharedFolderAreRefused) {
  KELDRA_NEED_USERS(srv, mal);
  ASSERT_EQ(mkdir(path("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
  ASSERT_TRUE(make_key_files(FILE_KEY, "--ids 1-2"));
  dir.write("shared/hers.txt", "mal's own file\n", 0644);
  give(path("shared/hers.txt"), mal);
  ASSERT_EQ(symlink(path("victim").c_str(), path("shared/link").c_str()), 0);
  give(path("shared/link"), mal);
  ASSERT_EQ(symlink(path("made-by-root").c_str(), path("shared/dangling").c_str()),
            0);
  give(path("shared/dangling"), mal);
  const std::string before = victim();
  struct Case {
    const char *what;
    std::string command;
    std::string says;
  };
  for (const Case &c : {
           Case{"her file, --force", "generate --ids 1 --force --owner " +
                                         srv.name + " --out shared/hers.txt",
                "belongs to " + mal.name},
           Case{"her link, --force",
                "decrypt --in keys.enc --filekey-file pass --force --out "
                "shared/link",
                "shared sticky folder"},
           Case{"her dangling link", "generate --ids 1 --out shared/dangling",
                "shared sticky folder"},
       }) {
    SCOPED_TRACE(c.what);
    const ToolRun r = tool(c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(victim(), before);
    EXPECT_EQ(file("shared/hers.txt"), "mal's own file\n");
    EXPECT_EQ(kind_at("made-by-root"), "nothing");
  }
  // In a folder its group may write, a file of hers may be anyone's plant;
  // one of the folder owner's is theirs to have put there.
  ASSERT_EQ(mkdir(path("group").c_str(), 0770), 0);
  ASSERT_EQ(chmod(path("group").c_str(), 0770), 0);
  give(path("group"), srv);
  dir.write("group/hers.txt", "mal's own file\n", 0644);
  give(path("group/hers.txt"), mal);
  ASSERT_EQ(tool("generate --ids 1 --out group/srv.txt --owner " + srv.name)
                .status,
            0);
  const ToolRun planted = tool("generate --ids 1 --force --out group/hers.txt");
  EXPECT_EQ(planted.status, 1);
  EXPECT_NE(planted.err.find("belongs to " + mal.name + ", in a folder that "
                             "others can write"),
            std::string::npos)
      << planted.err;
  EXPECT_EQ(file("group/hers.txt"), "mal's own file\n");
  const ToolRun owners = tool("add --filename group/srv.txt");
  EXPECT_EQ(owners.status, 0) << owners.err;
  // A plugin of hers, or one anyone may rewrite, would run her code as
  // root: it is never loaded.
  ASSERT_EQ(run("cp '" + std::string(KELDRA_PLUGIN_PATH) + "' '" +
                path("shared/keldra.so") + "' && cp '" + KELDRA_PLUGIN_PATH +
                "' '" + path("open.so") + "' && chmod 0757 '" +
                path("open.so") + "'"),
            0);
  give(path("shared/keldra.so"), mal);
  for (const char *plugin : {"shared/keldra.so", "open.so"}) {
    SCOPED_TRACE(plugin);
    const ToolRun r =
        tool("check --filename keys.txt --plugin " + std::string(plugin));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could be changed by another user"),
              std::string::npos)
        << r.err;
  }
  // A new file of root's there is made whole, for root alone.
  ASSERT_EQ(tool("generate --ids 1 --out shared/mine.txt").status, 0);
  struct stat st {};
  ASSERT_EQ(lstat(path("shared/mine.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Names of the backups' pattern that she makes, up to the highest and
  // past it, hold none of root's changes up.
  ASSERT_EQ(run("cd '" + path("shared") + "' && " + mal.as() +
                " touch mine.txt.~1~ mine.txt.~999999999~ "
                "mine.txt.~1000000000~"),
            0);
  const ToolRun added = tool("add --filename shared/mine.txt");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(kind_at("shared/mine.txt.~2~"), "file") << added.err;
}

// A backup that is a link, a FIFO or a stranger's file is named by check,
// loaded by nothing and restored by nothing.
TEST_F(KeldraKeysAttack, ABackupThatIsNoneIsNamedAndNeverUsed) {
  KELDRA_NEED_USERS(srv, mal);
  make_server_folder("s", srv);
  // Root's other key file, which loads with the same file key: as an
  // oracle, check would tell whether it does.
  ASSERT_EQ(run("cp '" + path("s/keys.enc") + "' '" + path("victim") + "'"), 0);
  const std::string before = victim();
  ASSERT_EQ(symlink(path("victim").c_str(), path("s/keys.enc.~5~").c_str()), 0);
  give(path("s/keys.enc.~5~"), srv);
  ASSERT_EQ(mkfifo(path("s/keys.enc.~6~").c_str(), 0600), 0);
  give(path("s/keys.enc.~6~"), srv);
  ASSERT_EQ(run("cp '" + path("s/keys.enc") + "' '" + path("s/keys.enc.~7~") +
                "'"),
            0);
  give(path("s/keys.enc.~7~"), mal);
  // srv's own copy, but of another name too: what is written through one
  // name changes the other.
  ASSERT_EQ(run("cp '" + path("s/keys.enc") + "' '" + path("s/other.enc") +
                "'"),
            0);
  give(path("s/other.enc"), srv);
  ASSERT_EQ(link(path("s/other.enc").c_str(), path("s/keys.enc.~8~").c_str()),
            0);

  const ToolRun checked =
      tool("check --filename s/keys.enc --filekey-file s/pass", "timeout 20");
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.out.find("backups: 1, 1 of them loads"), std::string::npos)
      << checked.out;
  for (const std::string &line :
       {std::string("s/keys.enc.~5~ is a symbolic link; not a backup"),
        std::string("s/keys.enc.~6~ is a FIFO; not a backup"),
        "s/keys.enc.~7~ belongs to " + mal.name + ", not to " + srv.name,
        std::string("s/keys.enc.~8~ has other names besides this one; not a "
                    "backup")})
    EXPECT_NE(checked.out.find(line), std::string::npos) << checked.out;

  for (const char *number : {"5", "6", "7", "8"}) {
    SCOPED_TRACE(number);
    const std::string current = file("s/keys.enc");
    const ToolRun r =
        tool("restore --filename s/keys.enc --filekey-file s/pass --yes "
             "--backup " + std::string(number),
             "timeout 20");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("it is no backup, and is never restored"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(file("s/keys.enc"), current);
  }
  EXPECT_EQ(victim(), before);
  // The newest backup that is one is what a plain restore takes.
  EXPECT_EQ(tool("restore --filename s/keys.enc --filekey-file s/pass --yes")
                .status,
            0);
  // With the key file gone, the backups are srv's own, whatever the
  // stranger put beside them, and so is the file restored from them.
  unlink(path("s/keys.enc").c_str());
  const ToolRun gone =
      tool("restore --filename s/keys.enc --filekey-file s/pass --yes");
  EXPECT_EQ(gone.status, 0) << gone.err;
  struct stat st {};
  ASSERT_EQ(lstat(path("s/keys.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, srv.uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(victim(), before);
}

// A new file key that someone else may have written, or could have put
// there, is never taken; and no chown is advised of a file of other names.
TEST_F(KeldraKeysAttack, ARekeyTakesNoFileKeyTheOperatorCannotVouchFor) {
  KELDRA_NEED_USERS(srv, mal);
  make_server_folder("s", srv);
  ASSERT_EQ(mkdir(path("keys").c_str(), 0700), 0);
  const std::string strong = "a file key that mal chose for us all\n";
  struct Case {
    const char *what;
    std::string bytes;
    const TestUser *owner;
    unsigned int mode;
    std::string says;
  };
  for (const Case &c : {
           Case{"a stranger's", strong, &mal, 0600, "belongs to " + mal.name},
           Case{"srv's own, planted", strong, &srv, 0600,
                "belongs to " + srv.name},
           Case{"root's, where srv could have put it", strong, nullptr, 0600,
                "in a folder that others can change"},
           Case{"a link to root's secret", "", nullptr, 0600,
                "has other names"},
           Case{"readable by others", strong, nullptr, 0644,
                "others can read or change it (mode 0644)"},
           Case{"readable by its group", strong, nullptr, 0640,
                "others can read or change it (mode 0640)"},
           Case{"too short", "short key\n", nullptr, 0600,
                "its file key is 9 bytes, fewer than 20"},
           Case{"one byte short", std::string(19, 'k') + "\n", nullptr, 0600,
                "its file key is 19 bytes, fewer than 20"},
       }) {
    SCOPED_TRACE(c.what);
    const std::string before = file("s/keys.enc");
    unlink(path("s/new.key").c_str());
    if (c.bytes.empty())
      ASSERT_EQ(link(path("victim").c_str(), path("s/new.key").c_str()), 0);
    else
      dir.write("s/new.key", c.bytes, c.mode);
    if (c.owner != nullptr)
      give(path("s/new.key"), *c.owner);
    const std::string bytes = file("s/new.key");
    const ToolRun r = tool("rekey --filename s/keys.enc --filekey-file s/pass "
                           "--new-filekey-file s/new.key --yes");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(file("s/keys.enc"), before);
    EXPECT_EQ(file("s/new.key"), bytes) << "never removed";
  }
  // check names the owner of such a link, and advises no chown of it: that
  // would give root's secret away through its other name.
  unlink(path("s/new.key").c_str());
  ASSERT_EQ(link(path("victim").c_str(), path("s/new.key").c_str()), 0);
  const ToolRun checked =
      tool("check --filename s/keys.enc --filekey-file s/new.key "
           "--server-user " + srv.name);
  EXPECT_NE(checked.err.find("owned by root, not by " + srv.name),
            std::string::npos)
      << checked.err;
  EXPECT_EQ(checked.err.find("chown"), std::string::npos) << checked.err;
  // One of root's own, private and long enough, where only root could have
  // put it, is taken as it is.
  dir.write("keys/new.key", strong, 0600);
  ASSERT_EQ(tool("rekey --filename s/keys.enc --filekey-file s/pass "
                 "--new-filekey-file keys/new.key --yes")
                .status,
            0);
  EXPECT_TRUE(keyfile::open_container(file("s/keys.enc"),
                                      strong.substr(0, strong.size() - 1)));
}

// The file-key prompt is silent from the moment it shows, and again after a
// stop and a continue (^Z, fg).
TEST_F(KeldraKeysAttack, ThePromptIsSilentAgainAfterAStopAndAContinue) {
  ASSERT_TRUE(make_key_files(FILE_KEY, "--ids 1-3"));
  const std::string shown = at_terminal(
      "expect:File\\ key\\ for echo stop echo cont echo 'send:" +
          std::string(FILE_KEY) + "\\n'",
      "check --filename keys.enc");
  EXPECT_NE(shown.find("echo=off\necho=on\necho=off\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("accepted: 3 keys"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(FILE_KEY), std::string::npos) << "echoed";
  EXPECT_NE(shown.find("exit=0"), std::string::npos) << shown;

  // On a slow terminal (each of its settings a while in the making) echo is
  // off already when the question shows: a key typed at once is not seen.
  if (const std::string why = strace_missing(); !why.empty())
    GTEST_SKIP() << why;
  const std::string slow = at_terminal(
      "expect:File\\ key\\ for echo eof", "check --filename keys.enc", "",
      std::string("env ") + STRACE +
          " -o /dev/null -e trace=ioctl -e inject=ioctl:delay_enter=300000");
  EXPECT_NE(slow.find("echo=off\nexit=1\n"), std::string::npos) << slow;
}

// Nothing from a file reaches a terminal raw, and every JSON output and
// audit record is valid UTF-8 JSON.
TEST_F(KeldraKeysAttack, TextFromAFileIsEscapedAndJsonStaysValid) {
  const std::string name = "keys\x1b]0;owned\x07\xff.txt";
  const std::string hidden = "\x1b[8m", c1 = "\xc2\x9b", bad = "\xff";
  dir.write(name, "# keldra-keys: key 1 made 2026-01-01T00:00:00Z by root, "
                  "label \"" + hidden + "hidden" + c1 + bad + "\\q\"\n1;" +
                      hex_digits(64, 1) + "\n");
  const ToolRun listed = tool("list --no-legend --filename '" + name + "'");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\\e[8mhidden\\xc2\\x9b\\xff\\\\q"),
            std::string::npos)
      << listed.out;
  const ToolRun checked = tool("check --filename '" + name + "'");
  for (const std::string &out : {listed.out, checked.out, checked.err})
    for (const char raw : {'\x1b', '\x07', '\xff'})
      EXPECT_EQ(out.find(raw), std::string::npos) << out;

  const ToolRun json = tool("check --json --filename '" + name + "'");
  dir.write("out.json", json.out);
  EXPECT_EQ(run("python3 -c 'import json,sys; d=json.loads(open(sys.argv[1],"
                "\"rb\").read().decode(\"utf-8\")); "
                "assert d[\"keys\"][0][\"label\"].endswith(\"\\\\xff\\\\\\\\q\"), "
                "d' '" + path("out.json") + "'"),
            0)
      << json.out;
  ASSERT_EQ(tool("--audit-log audit.log add --filename '" + name + "'").status,
            0);
  EXPECT_EQ(run("python3 -c 'import json,sys; [json.loads(l) for l in "
                "open(sys.argv[1],\"rb\").read().decode(\"utf-8\")"
                ".splitlines()]' '" + path("audit.log") + "'"),
            0)
      << file("audit.log");

  for (const std::string &label :
       {c1, bad, std::string("\x1b[2J"), std::string("\xe2\x80\x8f")}) {
    const ToolRun refused =
        tool("add --filename '" + name + "' --label '" + label + "'");
    EXPECT_EQ(refused.status, 2) << refused.err;
  }

  // A byte that is no UTF-8 and the text of its escape are two files, in
  // JSON as on the terminal.
  std::vector<std::string> files;
  for (const std::string twin : {"keys\x80.txt", "keys\\x80.txt"}) {
    dir.write(twin, "1;" + hex_digits(64, 1) + "\n", 0600);
    dir.write("out.json", tool("check --json --filename '" + twin + "'").out);
    const std::string out = path("file");
    run("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))"
        "[\"file\"])' '" + path("out.json") + "' > '" + out + "'");
    files.push_back(file("file"));
  }
  EXPECT_NE(files[0], files[1]);
  EXPECT_EQ(files[0], "keys\\x80.txt\n");
}

// printable() and json_string() against a reference of their rules, on
// generated labels: every character of Unicode's Cc, Cf, Zl and Zp escaped
// on the terminal, bytes that are no UTF-8 as \xNN and a backslash as a doubled one
// both there and in JSON, and everything else as it is.
TEST_F(KeldraKeysAttack, EscapesMatchTheirReferenceOnGeneratedText) {
  dir.write("escapes.py", R"(
import json, random, subprocess, sys, unicodedata
tool, folder = sys.argv[1], sys.argv[2]
rng = random.Random(31)
hidden_ends = [0x01, 0x09, 0x0d, 0x1b, 0x1f, 0x7f, 0x80, 0x9b, 0x9f, 0xad,
               0x600, 0x605, 0x61c, 0x6dd, 0x70f, 0x180e, 0x200b, 0x200e,
               0x200f, 0x2028, 0x2029, 0x202a, 0x202e, 0x2060, 0x2064,
               0x2066, 0x2069, 0x206f, 0xfeff, 0xfff9, 0xfffb, 0x110bd,
               0x13430, 0x1bca0, 0x1d173, 0xe0001, 0xe0020, 0xe007f]
shown = [0x20, 0x41, 0x7e, 0x22, 0xa0, 0xe9, 0x3b1, 0x5d0, 0x627, 0x2027,
         0x2030, 0x2070, 0x4e2d, 0xfffd, 0x1f600, 0x10ffff]
def piece():
    r = rng.random()
    if r < 0.3: return chr(rng.choice(hidden_ends)).encode()
    if r < 0.5: return chr(rng.choice(shown)).encode()
    if r < 0.6: return b'\\'
    if r < 0.75: return bytes([rng.randrange(0x80, 0x100)])
    if r < 0.8: return chr(rng.choice(shown + hidden_ends)).encode()[:-1] or b'x'
    return bytes([rng.randrange(0x20, 0x7f)])
labels = []
for _ in range(300):
    b = b''.join(piece() for _ in range(rng.randrange(1, 10)))
    b = b.replace(b'\n', b'').replace(b'\0', b'')
    labels.append(b + b'.')  # never a CR at the end, which a line end drops
def units(b):
    i = 0
    while i < len(b):
        for n in (1, 2, 3, 4):
            try:
                c = b[i:i + n].decode('utf-8')
            except UnicodeDecodeError:
                continue
            if len(c) == 1:
                yield b[i:i + n], c
                i += n
                break
        else:
            yield b[i:i + 1], None
            i += 1
def hidden(c):
    return unicodedata.category(c) in ('Cc', 'Cf', 'Zl', 'Zp')
def printable(b):
    out = ''
    for raw, c in units(b):
        if c is None or 0x80 <= ord(c) < 0xa0:
            out += ''.join('\\x%02x' % x for x in raw)
        elif c == '\\':
            out += '\\\\'
        elif not hidden(c):
            out += c
        else:
            out += {'\n': '\\n', '\t': '\\t', '\r': '\\r', '\x1b': '\\e'}.get(
                c, '\\x%02x' % ord(c) if ord(c) < 0x80 else
                '\\u%04x' % ord(c) if ord(c) <= 0xffff else '\\U%08x' % ord(c))
    return out
def as_text(b):
    return ''.join('\\x%02x' % raw[0] if c is None else
                   '\\\\' if c == '\\' else c for raw, c in units(b))
text = b''
for i, label in enumerate(labels, 1):
    text += (b'# keldra-keys: key %d made 2026-01-01T00:00:00Z by root, '
             b'label "' % i) + label + b'"\n%d;' % i + b'ab' * 32 + b'\n'
open(folder + '/labels.txt', 'wb').write(text)
listed = subprocess.run([tool, 'list', '--no-legend', '--filename',
                         folder + '/labels.txt'], capture_output=True)
lines = listed.stdout.decode('utf-8').split('\n')
keys = json.loads(subprocess.run(
    [tool, 'list', '--json', '--filename', folder + '/labels.txt'],
    capture_output=True).stdout.decode('utf-8'))['keys']
wrong = 0
for i, label in enumerate(labels):
    for what, got, want in (('printable', lines[i][28:], printable(label)),
                            ('json', keys[i]['label'], as_text(label))):
        if got != want and wrong < 5:
            print(what, repr(label), repr(got), repr(want))
        wrong += got != want
print(len(labels), 'labels,', wrong, 'wrong')
sys.exit(1 if wrong else 0)
)");
  const std::string out = path("escapes.out");
  EXPECT_EQ(run("python3 '" + path("escapes.py") + "' '" + KELDRA_TOOL_PATH +
                "' '" + dir.path() + "' > '" + out + "' 2>&1"),
            0)
      << file("escapes.out");
}

// Dates in metadata parse whole; one in the future is flagged and hides no
// old key from --max-age.
TEST_F(KeldraKeysAttack, AMetadataDateMustBeWholeAndNotInTheFuture) {
  dir.write("keys.txt",
            "# keldra-keys: key 1 made 2020-01-01T00:00:00Z by root\n1;" +
                hex_digits(64, 1) +
                "\n# keldra-keys: key 2 made 2099-01-01T00:00:00Z by root\n2;" +
                hex_digits(64, 2) +
                "\n# keldra-keys: key 3 made 2026-12-01T00:00:00Zjunk by "
                "root\n3;" + hex_digits(64, 3) +
                // no such day, no such second, a month padded with a space
                "\n# keldra-keys: key 4 made 2026-02-31T00:00:00Z by root\n4;" +
                hex_digits(64, 4) +
                "\n# keldra-keys: key 5 made 2026-06-30T23:59:60Z by root\n5;" +
                hex_digits(64, 5) +
                "\n# keldra-keys: key 6 made 2026- 6-01T00:00:00Z by root\n6;" +
                hex_digits(64, 6) + "\n");
  const ToolRun r = tool("check --filename keys.txt --max-age 30");
  for (const char *wrong : {"key 3's comment line gives the time "
                            "'2026-12-01T00:00:00Zjunk', which is none",
                            "'2026-02-31T00:00:00Z', which is none",
                            "'2026-06-30T23:59:60Z', which is none",
                            "'2026- 6-01T00:00:00Z', which is none"})
    EXPECT_NE(r.err.find(wrong), std::string::npos) << wrong << r.err;
  EXPECT_NE(r.err.find("key 2 says it was made 2099-01-01T00:00:00Z, in the "
                       "future"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the newest key, 1, was made"), std::string::npos)
      << r.err;
  EXPECT_EQ(tool("check --filename keys.txt --max-age 30 --strict").status, 1);
  const ToolRun listed = tool("list --no-legend --filename keys.txt");
  EXPECT_NE(listed.out.find("         2   256   unknown"), std::string::npos)
      << listed.out;
  for (const char *id : {"3", "4", "5", "6"})
    EXPECT_NE(listed.out.find(std::string("         ") + id + "   256   unknown"),
              std::string::npos)
        << listed.out;
  // In JSON too: no age for a date to come, and none for a date that is no
  // date.
  dir.write("out.json", tool("list --json --filename keys.txt").out);
  const std::string ages = path("ages");
  run("python3 -c 'import json,sys; print([k[\"age_days\"] is None for k in "
      "json.load(open(sys.argv[1]))[\"keys\"]])' '" + path("out.json") +
      "' > '" + ages + "'");
  EXPECT_EQ(file("ages"), "[False, True, True, True, True, True]\n");
}

// An audit log that a stranger made, or a FIFO there, stops every change,
// at once and with the reason.
TEST_F(KeldraKeysAttack, AnAuditLogOthersControlStopsTheChange) {
  KELDRA_NEED_USERS(srv, mal);
  (void)srv;
  dir.write("keys.txt", "1;" + hex_digits(64, 1) + "\n");
  dir.write("hers.log", "", 0600);
  give(path("hers.log"), mal);
  dir.write("open.log", "", 0622);
  ASSERT_EQ(chmod(path("open.log").c_str(), 0622), 0);
  dir.write("group.log", "", 0620);
  ASSERT_EQ(chmod(path("group.log").c_str(), 0620), 0);
  dir.write("linked.log", "", 0600);
  ASSERT_EQ(link(path("linked.log").c_str(), path("other-name").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo.log").c_str(), 0600), 0);
  dir.write("target.log", "", 0600);
  ASSERT_EQ(symlink("target.log", path("link.log").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s",
           path("socket.log").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address),
            0);
  ASSERT_EQ(mkdir(path("shared").c_str(), 0770), 0);
  ASSERT_EQ(chmod(path("shared").c_str(), 0770), 0);
  dir.write("shared/audit.log", "", 0600);
  struct Case {
    const char *log;
    std::string says;
  };
  for (const Case &c :
       {Case{"hers.log", "belongs to " + mal.name},
        Case{"open.log", "can be written by other users"},
        Case{"group.log", "can be written by other users"},
        Case{"linked.log", "has other names"},
        Case{"fifo.log", "is a FIFO"},
        Case{"link.log", "is a symbolic link, which is never followed"},
        Case{"socket.log", "is a socket, not a regular file"},
        Case{"shared/audit.log", "is in a folder that others can change"}}) {
    SCOPED_TRACE(c.log);
    const std::string before = file("keys.txt");
    const ToolRun r = tool("--audit-log " + std::string(c.log) +
                               " add --filename keys.txt",
                           "timeout 20");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(file("keys.txt"), before);
    if (std::string(c.log) != "fifo.log") {
      EXPECT_EQ(file(c.log), "") << "a record was added";
    }
  }
  close(sock);
  // One the change makes there is its own, and private whatever the umask.
  const ToolRun made =
      tool("--audit-log shared/new.log add --filename keys.txt", "umask 0277;");
  EXPECT_EQ(made.status, 0) << made.err;
  struct stat st {};
  ASSERT_EQ(stat(path("shared/new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(file("shared/new.log").find("\"event\":\"done\""),
            std::string::npos);
}

// Another writer that puts a file at the name between the tool's look and
// its opening of it: the key file, or the backup to restore, is then not
// what was looked at, and nothing is done; a FIFO put there holds nothing
// up. One that changes the new file once it is in place is found out as
// the tool reads it back.
TEST_F(KeldraKeysAttack, AFileSwappedBehindTheToolsBackIsNeverTakenForItsOwn) {
  if (KELDRA_SANITIZED)
    GTEST_SKIP() << "a sanitizer's runtime must be the first library loaded";
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  ASSERT_EQ(tool("add --filename keys.txt").status, 0);
  const std::string planted = "1;" + hex_digits(64, 7) + "\n";
  struct Case {
    const char *command;
    const char *swapped;
    bool fifo; // a FIFO swapped in, else a file of `planted`
    const char *says;
  };
  const char *changed = "changed as it was opened";
  for (const Case &c :
       {Case{"add --filename keys.txt", "keys.txt", false, changed},
        Case{"restore --filename keys.txt --backup 1 --yes", "keys.txt.~1~",
             false, changed},
        Case{"add --filename keys.txt", "keys.txt", true, changed},
        Case{"restore --filename keys.txt --backup 1 --yes", "keys.txt.~1~",
             true, "is a FIFO, not a regular file"}}) {
    SCOPED_TRACE(std::string(c.command) + (c.fifo ? " with a FIFO" : ""));
    if (c.fifo)
      ASSERT_EQ(mkfifo(path("planted").c_str(), 0600), 0);
    else
      dir.write("planted", planted);
    const std::string before = file("keys.txt");
    const std::string was = file(c.swapped);
    const ToolRun r = tool(c.command, "KELDRA_SWAP_NAME='" + path(c.swapped) +
                                          "' KELDRA_SWAP_WITH='" +
                                          path("planted") + "' LD_PRELOAD='" +
                                          SWAP_ON_OPEN_PATH + "' timeout 30");
    EXPECT_NE(r.status, 124) << "it hung";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("'" + std::string(c.swapped) + "' " + c.says),
              std::string::npos)
        << r.err;
    EXPECT_EQ(kind_at("planted"), "nothing") << "it was never swapped";
    if (c.fifo) {
      EXPECT_EQ(kind_at(c.swapped), "fifo");
      ASSERT_EQ(unlink(path(c.swapped).c_str()), 0);
      dir.write(c.swapped, was);
    } else {
      EXPECT_EQ(file(c.swapped), planted);
    }
    if (std::string(c.swapped) != "keys.txt") {
      EXPECT_EQ(file("keys.txt"), before);
    }
    EXPECT_EQ(kind_at("keys.txt.~2~"), "nothing") << "a backup was kept";
    EXPECT_EQ(staged_in(""), "");
  }

  // Once the new file is in place, before the tool has read it back: it
  // is replaced, or written over where it is. What is there is said not to
  // be the change, and so recorded.
  for (const std::string &with :
       {path("planted"), "write:2;" + hex_digits(64, 8)}) {
    SCOPED_TRACE(with);
    dir.write("planted", planted);
    unlink(path("audit.log").c_str());
    const ToolRun r = tool("--audit-log audit.log add --filename keys.txt",
                           "KELDRA_SWAP_NAME='" + path("keys.txt") +
                               "' KELDRA_SWAP_WITH='" + with +
                               "' KELDRA_SWAP_WHEN=renamed LD_PRELOAD='" +
                               SWAP_ON_OPEN_PATH + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("'keys.txt' was changed by another program as it "
                         "was put in place; check it"),
              std::string::npos)
        << r.err;
    EXPECT_NE(file("audit.log").find("\"event\":\"failed\""),
              std::string::npos)
        << file("audit.log");
  }
}

// A writer that changes the key file where it is, as the plugin opens it:
// what the server was asked about is then not what the tool read, and
// check and list say so instead of reporting either. The file is the same
// length and loads as well, so only the second read can tell.
TEST_F(KeldraKeysAttack, AKeyFileChangedUnderThePluginIsNotReported) {
  if (KELDRA_SANITIZED)
    GTEST_SKIP() << "a sanitizer's runtime must be the first library loaded";
  const std::string read = "1;" + hex_digits(64, 1) + "\n2;" +
                           hex_digits(64, 2) + "\n";
  const std::string loaded = "1;" + hex_digits(64, 3);
  const std::string changed = loaded + read.substr(loaded.size());
  const std::string swap = "KELDRA_SWAP_NAME='" + path("keys.txt") +
                           "' KELDRA_SWAP_WITH='write:" + loaded +
                           "' KELDRA_SWAP_WHEN=descriptor LD_PRELOAD='" +
                           SWAP_ON_OPEN_PATH + "'";
  const std::string says =
      "keldra-keys: 'keys.txt' changed while it was checked; check it again\n";
  struct Case {
    std::string command;
    std::string out, err;
  };
  for (const Case &c :
       {Case{"check --filename keys.txt", "", says},
        Case{"list --filename keys.txt", "", says},
        Case{"check --filename keys.txt --json --plugin " +
                 std::string(KELDRA_PLUGIN_PATH),
             "{\"file\":\"keys.txt\",\"plugin\":\"" +
                 std::string(KELDRA_PLUGIN_PATH) +
                 "\",\"accepted\":false,\"error\":\"'keys.txt' changed while "
                 "it was checked; check it again\",\"keys\":[{\"id\":1,"
                 "\"bits\":256,\"version\":1,\"made\":null,\"age_days\":null,"
                 "\"label\":null,\"newest\":false},{\"id\":2,\"bits\":256,"
                 "\"version\":1,\"made\":null,\"age_days\":null,\"label\":"
                 "null,\"newest\":false}],\"system_key\":true,\"backups\":"
                 "null,\"warnings\":[],\"reports\":[]}\n",
             ""}}) {
    SCOPED_TRACE(c.command);
    dir.write("keys.txt", read);
    const ToolRun r = tool(c.command, swap);
    EXPECT_EQ(file("keys.txt"), changed) << "the change was never made";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Unchanged, the same file is reported.
  dir.write("keys.txt", read);
  const ToolRun kept =
      tool("check --filename keys.txt",
           "KELDRA_SWAP_NAME='" + path("elsewhere") +
               "' KELDRA_SWAP_WITH='write:' KELDRA_SWAP_WHEN=descriptor "
               "LD_PRELOAD='" + SWAP_ON_OPEN_PATH + "'");
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.out.find("accepted: 2 keys\n"), std::string::npos) << kept.out;

  // A backup put in place between the listing and its opening is named for
  // what it is, and not loaded as the backup that was listed.
  dir.write("keys.txt.~1~", read);
  dir.write("planted", "1;" + hex_digits(64, 7) + "\n");
  const ToolRun backup =
      tool("check --json --filename keys.txt",
           "KELDRA_SWAP_NAME='" + path("keys.txt.~1~") + "' KELDRA_SWAP_WITH='" +
               path("planted") + "' LD_PRELOAD='" + SWAP_ON_OPEN_PATH + "'");
  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(kind_at("planted"), "nothing") << "it was never swapped";
  EXPECT_NE(backup.out.find("\"backups\":[{\"file\":\"keys.txt.~1~\","
                            "\"number\":1,\"loads\":null,\"problem\":"
                            "\"changed as it was looked at\"}]"),
            std::string::npos)
      << backup.out;
}

// A rekey to a new file key in another folder holds that folder's lock
// too, whichever of the two folders it locks first: while another process
// holds it, the rekey waits, and says for whom.
TEST_F(KeldraKeysAttack, ARekeyWaitsForTheNewFileKeysFolder) {
  for (const char *folder : {"x", "y"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0700), 0);
    dir.write(std::string(folder) + "/pass", std::string(FILE_KEY) + "\n");
    ASSERT_EQ(tool("generate --ids 1-2 --out " + std::string(folder) +
                   "/keys.txt").status,
              0);
    ASSERT_EQ(tool("encrypt --in " + std::string(folder) + "/keys.txt --out " +
                   folder + "/keys.enc --filekey-file " + folder + "/pass")
                  .status,
              0);
    dir.write(std::string(folder) + "/.keldra-keys.lock", "", 0600);
  }
  for (const auto &[keys_folder, made_in] :
       {std::pair<std::string, std::string>{"x", "y"}, {"y", "x"}}) {
    // Named copies: lambdas may not capture structured bindings in C++17.
    const std::string keys = keys_folder, made = made_in;
    SCOPED_TRACE(keys + " with its new file key in " + made);
    Background holder("cd '" + dir.path() + "' && exec flock -n " + made +
                      "/.keldra-keys.lock cat");
    ASSERT_TRUE(wait_until([&] { return holds_a_lock(holder.pid()); }));
    const std::string err = path(keys + ".err"), done = path(keys + ".status");
    Background rekey(tool_command("rekey --filename " + keys + "/keys.enc "
                                  "--filekey-file " + keys + "/pass "
                                  "--new-filekey-file " + made + "/new.key "
                                  "--yes") +
                     " 2> '" + err + "'; echo $? > '" + done + "'");
    ASSERT_TRUE(wait_until([&] {
      return file(keys + ".err").find("waiting for process") !=
                 std::string::npos ||
             kind_at(keys + ".status") != "nothing";
    }));
    EXPECT_EQ(kind_at(keys + ".status"), "nothing") << "it did not wait";
    EXPECT_NE(file(keys + ".err").find("which holds the lock of '" +
                                       path(made) + "'"),
              std::string::npos)
        << file(keys + ".err");
    holder.close_input();
    rekey.wait();
    EXPECT_EQ(file(keys + ".status"), "0\n") << file(keys + ".err");
    EXPECT_TRUE(keyfile::open_container(file(keys + "/keys.enc"),
                                        file(made + "/new.key").substr(0, 64)));
    unlink(path(made + "/new.key").c_str());
  }
}

// A user who may not write the folder cannot hold its lock.
TEST_F(KeldraKeysAttack, ALockOnlyWritersCanTake) {
  KELDRA_NEED_USERS(srv, mal);
  make_server_folder("s", srv);
  ASSERT_EQ(chmod(path("s").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(lstat(path("s/.keldra-keys.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, srv.uid) << "the folder owner's";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // mal cannot open it to hold it; srv can, and then root waits for srv,
  // who holds it until root says so.
  EXPECT_NE(run(mal.as() + " flock -n '" + path("s/.keldra-keys.lock") +
                "' true 2>/dev/null"),
            0);
  Background holder("cd '" + dir.path() + "' && exec " + srv.as() +
                    " flock -n s/.keldra-keys.lock cat");
  ASSERT_TRUE(wait_until([&] { return holds_a_lock(holder.pid()); }))
      << "srv took the lock";
  Background adding(tool_exec("add --filename s/keys.enc --filekey-file s/pass") +
                    " > '" + path("add.err") + "' 2>&1");
  ASSERT_TRUE(wait_until([&] {
    return file("add.err").find("waiting for process") != std::string::npos;
  })) << file("add.err");
  holder.close_input();
  const int status = adding.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file("add.err");
  EXPECT_NE(file("add.err").find("only root and " + srv.name + " can take it"),
            std::string::npos)
      << file("add.err");
}

// The lock's name swapped for a link while a change waits on the lock: the
// lock it then takes is on a file the name no longer holds, through no
// link, and the change goes no further.
TEST_F(KeldraKeysAttack, ALockWhoseNameBecameALinkIsNotTaken) {
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  const std::string before = file("keys.txt");
  dir.write(".keldra-keys.lock", "", 0600);
  Background holder("cd '" + dir.path() + "' && exec flock -n "
                    ".keldra-keys.lock cat");
  ASSERT_TRUE(wait_until([&] { return holds_a_lock(holder.pid()); }));
  Background adding(tool_exec("add --filename keys.txt") + " > '" +
                    path("add.err") + "' 2>&1");
  ASSERT_TRUE(wait_until([&] {
    return file("add.err").find("waiting for process") != std::string::npos;
  })) << file("add.err");
  ASSERT_EQ(rename(path(".keldra-keys.lock").c_str(),
                   path("moved.lock").c_str()),
            0);
  ASSERT_EQ(symlink("moved.lock", path(".keldra-keys.lock").c_str()), 0);
  holder.close_input();
  const int status = adding.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << file("add.err");
  EXPECT_EQ(file("keys.txt"), before);
  EXPECT_EQ(kind_at(".keldra-keys.lock"), "link");
}

// Inputs that could hang the tool or make it allocate without end are
// refused, in bounded time and memory.
TEST_F(KeldraKeysAttack, FifosAndSparseGiantsAreRefusedAtOnce) {
  dir.write("pass", std::string(FILE_KEY) + "\n");
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  ASSERT_EQ(mkfifo(path("fifo.txt").c_str(), 0600), 0);
  ASSERT_EQ(run("truncate -s 3G '" + path("big.txt") + "' && truncate -s 1T '" +
                path("huge.txt") + "' && truncate -s 2M '" + path("big.prom") +
                "'"),
            0);
  ASSERT_EQ(mkfifo(path("keys.txt.~1~").c_str(), 0600), 0);
  ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc --filekey-file pass")
                .status,
            0);
  struct Case {
    std::string command;
    int status;
    std::string says;
  };
  // A file key by the name of a FIFO, which anyone who made it could hold
  // open forever; the metrics of such a check say that it failed.
  for (const Case &c : {
           Case{"check --filename keys.enc --filekey-file fifo.txt", 1,
                "is a FIFO"},
           Case{"check --filename keys.enc --filekey FILE:fifo.txt", 1,
                "is a FIFO"},
           Case{"check --filename keys.enc --filekey-credential fifo.txt", 1,
                "is a FIFO"},
           Case{"check --filename keys.enc --filekey-file fifo.txt --metrics "
                "m.prom",
                1, "is a FIFO"},
           Case{"add --filename keys.enc --filekey-file fifo.txt", 1,
                "is a FIFO"},
           Case{"check --filename fifo.txt", 1, "is a FIFO"},
           Case{"check --filename keys.txt --plugin fifo.txt", 1,
                "is not a regular file"},
           Case{"list --filename fifo.txt", 1, "is a FIFO"},
           Case{"diff keys.txt fifo.txt", 2, "is a FIFO"},
           Case{"check --filename big.txt", 1, "too large"},
           Case{"check --filename huge.txt", 1, "too large"},
           Case{"diff keys.txt big.txt", 2, "over the 1048576"},
           Case{"add --filename big.txt", 1,
                "'big.txt' is 3221225472 bytes, over the 1048576 the server "
                "reads; nothing was written"},
           // Files the server never reads are not named as if it did.
           Case{"generate --ids 1 --force --out big.txt", 1,
                "'big.txt' is 3221225472 bytes, over the 67108864 keldra-keys "
                "replaces; nothing was written"},
           Case{"check --filename keys.txt --metrics big.prom", 1,
                "'big.prom' is 2097152 bytes, over the 1048576 keldra-keys "
                "replaces; nothing was written"},
           Case{"restore --filename keys.txt --backup 1 --yes", 1,
                "is a FIFO"},
           Case{"check --filename keys.txt", 0, "keys.txt.~1~ is a FIFO"},
       }) {
    SCOPED_TRACE(c.command);
    // Half a gigabyte of address space is ample for a 1 MiB key file (a
    // sanitizer reserves far more for itself).
    const ToolRun r = tool(c.command, KELDRA_SANITIZED
                                          ? "timeout 20"
                                          : "ulimit -v 600000; timeout 20");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos)
        << r.err << r.out;
  }
  EXPECT_NE(file("m.prom").find("keldra_check_success{"), std::string::npos);
  EXPECT_EQ(file("m.prom").find("} 1\n"), std::string::npos) << file("m.prom");
}

// Values that name nothing are refused, and messages say what was done.
TEST_F(KeldraKeysAttack, ValuesAreCheckedAndMessagesAreTrue) {
  dir.write("keys.txt", "1;" + hex_digits(64, 1) + "\n");
  struct Case {
    std::string command, suffix;
    int status;
    std::string says;
  };
  for (const Case &c : {
           Case{"generate --ids 1 --out a.txt --owner 4294968298", "", 2,
                "no user '4294968298'"},
           Case{"generate --ids 1 --out a.txt --owner 3999999", "", 2,
                "no user '3999999'"},
           Case{"generate --ids 1 --out a.txt --owner root:nosuchgroup", "", 2,
                "no group 'nosuchgroup'"},
           Case{"check --filename keys.txt --filekey-fd -3", "", 2,
                "--filekey-fd"},
           Case{"check --filename keys.txt --filekey-fd 9", "", 2,
                "descriptor 9 is not open"},
           // standard input: empty, too long, or named twice
           Case{"encrypt --in - --out e.enc --filekey-file keys.txt",
                "< /dev/null", 1, "standard input is empty: there is no key "
                                  "file in it"},
           Case{"check --filename -", "< /dev/null", 1,
                "standard input is empty"},
           Case{"encrypt --in - --out e.enc --filekey-file keys.txt",
                "< /dev/zero", 1, "standard input gives more than the "
                                  "1048576 bytes read here"},
           Case{"decrypt --in - --out - --filekey-file /dev/stdin", "", 2,
                "--in - and the file key both name standard input"},
           // a backslash escaped once, where the message is shown
           Case{"systemd-unit --unit 'a\\b.socket' --filename /k "
                "--filekey-credential /c", "", 2, "'a\\\\b.socket' is no service"},
           Case{"systemd-unit --unit srv --filename 'k\\x' "
                "--filekey-credential /c", "", 2, "'k\\\\x' is not absolute"},
           Case{"generate-filekey --credential-out c --credential-name 'a\\b'",
                "", 2, "'a\\\\b' is no credential name"},
       }) {
    SCOPED_TRACE(c.command);
    const ToolRun r = tool(c.command, "", c.suffix);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(access(path("a.txt").c_str(), F_OK), -1);

  // A socket at the lock's name is named for what it is.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s",
           path(".keldra-keys.lock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address),
            0);
  const ToolRun locked = tool("add --filename keys.txt");
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.err.find("is a socket"), std::string::npos) << locked.err;
  EXPECT_EQ(locked.err.find("Success"), std::string::npos) << locked.err;
  close(sock);
  unlink(path(".keldra-keys.lock").c_str());

  // Wide ranges cost what their text does: merged, never expanded, and the
  // size refused before a key is made, in little memory.
  std::string wide = "1-3";
  for (uint64_t i = 1; i < 1000; ++i)
    wide += "," + std::to_string(i * 4000000) + "-" +
            std::to_string(i * 4000000 + 3999999);
  ASSERT_GT(wide.size(), 10000u);
  const std::string little = KELDRA_SANITIZED ? "" : "ulimit -v 200000;";
  for (const std::string &ids : {wide, std::string("1-1000001")}) {
    const ToolRun r = tool("generate --ids " + ids + " --out w.txt", little);
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 300);
    EXPECT_NE(r.err.find("would make a key file over the 1048576 "
                         "bytes the server reads"),
              std::string::npos)
        << r.err.substr(0, 300);
  }
  EXPECT_EQ(kind_at("w.txt"), "nothing");
  const ToolRun merged = tool("generate --ids 4-6,1-5,9,7-8 --out -");
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(std::count(merged.out.begin(), merged.out.end(), '\n'), 2 + 2 * 9)
      << "ids 1 to 9, each once, with its comment line";

  // A folder on the way that the caller may not pass is the one named,
  // with who may.
  ASSERT_EQ(mkdir(path("closed").c_str(), 0700), 0);
  dir.write("closed/keys.txt", file("keys.txt"));
  if (const std::string as_user = unprivileged(); !as_user.empty()) {
    chmod(path("closed").c_str(), geteuid() == 0 ? 0700 : 0600);
    const ToolRun closed = tool("check --filename closed/keys.txt", as_user);
    chmod(path("closed").c_str(), 0700);
    EXPECT_EQ(closed.status, 1);
    EXPECT_NE(closed.err.find("the folder '" + path("closed") + "' ("),
              std::string::npos)
        << closed.err;
    EXPECT_NE(closed.err.find(geteuid() == 0 ? "run keldra-keys as root"
                                             : "chmod u+x"),
              std::string::npos)
        << closed.err;
  }
  // Root's own link in a folder of the server's user's is an unsafe
  // transition all the same: the message gives the path to use.
  if (geteuid() == 0) {
    ASSERT_EQ(symlink("keys.txt", path("closed/current").c_str()), 0);
    ASSERT_EQ(chown(path("closed").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(path("closed/keys.txt").c_str(), 65534, 65534), 0);
    const ToolRun linked = tool("check --filename closed/current");
    EXPECT_EQ(linked.status, 1);
    EXPECT_NE(linked.err.find("give the path it points to instead: '" +
                              path("closed/keys.txt") + "'"),
              std::string::npos)
        << linked.err;
  }

  // A second name of a key file keeps the old keys: check says so.
  ASSERT_EQ(link(path("keys.txt").c_str(), path("other.txt").c_str()), 0);
  EXPECT_NE(tool("check --filename keys.txt").err.find("1 other name"),
            std::string::npos);

  // Under a umask that takes the owner's bits, the file is still 0600 and
  // the message says the mode it has.
  const ToolRun masked = tool("generate --ids 1 --out m.txt", "umask 0277;");
  EXPECT_EQ(masked.status, 0) << masked.err;
  EXPECT_NE(masked.err.find("mode 0600"), std::string::npos) << masked.err;
  struct stat st {};
  ASSERT_EQ(stat(path("m.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // edit keeps the copy off a disk: an $XDG_RUNTIME_DIR on one is passed
  // over for /dev/shm.
  dir.write("where.sh", "#!/bin/sh\necho \"$1\" > '" + path("where") + "'\n",
            0755);
  ASSERT_EQ(mkdir(path("runtime").c_str(), 0700), 0);
  const ToolRun edited =
      tool("edit --filename keys.txt",
           "XDG_RUNTIME_DIR='" + path("runtime") + "' EDITOR='" +
               path("where.sh") + "' VISUAL=",
           "< /dev/null");
  EXPECT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(file("where").rfind("/dev/shm/keldra-edit-", 0), 0u)
      << file("where");
}

// A file of another user's that the person may change but not give back
// to its owner: refused before anything is replaced, naming who may.
TEST_F(KeldraKeysAttack, AnOwnerOnlyRootOrItselfCanKeepIsNamed) {
  KELDRA_NEED_USERS(srv, mal);
  (void)mal;
  const std::string as_user = unprivileged();
  if (as_user.empty())
    GTEST_SKIP() << "no user to run the tool as";
  ASSERT_EQ(mkdir(path("nobodys").c_str(), 0755), 0);
  ASSERT_EQ(tool("generate --ids 1-2 --out nobodys/keys.txt").status, 0);
  ASSERT_EQ(unlink(path("nobodys/.keldra-keys.lock").c_str()), 0);
  ASSERT_EQ(chown(path("nobodys").c_str(), 65534, 65534), 0);
  give(path("nobodys/keys.txt"), srv);
  ASSERT_EQ(chmod(path("nobodys/keys.txt").c_str(), 0644), 0);
  const std::string before = file("nobodys/keys.txt");
  const ToolRun r = tool("add --filename nobodys/keys.txt", as_user);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can't give the new 'nobodys/keys.txt' the owner " +
                       srv.name + ":"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; run keldra-keys as root or as " + srv.name + "."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(file("nobodys/keys.txt"), before);
}

// Where no folder in memory is to be had, an edit is refused before it
// writes the plain text anywhere.
TEST_F(KeldraKeysAttack, AnEditWithNoFolderInMemoryWritesNoPlainText) {
  if (geteuid() != 0 || run("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and a mount namespace, to put a folder on a "
                    "disk at /dev/shm";
  ASSERT_EQ(mkdir(path("disk").c_str(), 0700), 0);
  if (run("test \"$(stat -f -c %T '" + path("disk") + "')\" != tmpfs") != 0)
    GTEST_SKIP() << "the scratch folder is in memory itself";
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  const std::string before = file("keys.txt");
  const ToolRun r{
      run("cd '" + dir.path() + "' && unshare -m sh -c \"mount --make-rprivate "
          "/ && mount --bind '" + path("disk") + "' /dev/shm && "
          "XDG_RUNTIME_DIR='" + path("disk") + "' EDITOR=true VISUAL= exec " +
          KELDRA_TOOL_PATH + " edit --filename keys.txt\" > .out 2> .err"),
      file(".out"), file(".err")};
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("there is no memory-backed folder for the plain text "
                       "while it is edited"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(file("keys.txt"), before);
  EXPECT_EQ(run("test -z \"$(ls -A '" + path("disk") + "')\""), 0)
      << "something was written to the disk";
}

// Behaviours a planted fault once got past: a relative link is read from
// its own folder, the first backup is number 1, a fatal signal still ends
// the process by that signal, and an edit killed in its editor leaves no
// folder behind.
TEST_F(KeldraKeysAttack, LinksBackupsAndSignalsBehaveAsDocumented) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  ASSERT_EQ(tool("generate --ids 1-2 --out real/keys.txt").status, 0);
  ASSERT_EQ(symlink("../real/keys.txt", path("sub/link.txt").c_str()), 0);
  const ToolRun added = tool("add --filename sub/link.txt");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(kind_at("sub/link.txt"), "link");
  EXPECT_EQ(kind_at("real/keys.txt.~1~"), "file");
  EXPECT_EQ(kind_at("real/keys.txt.~2~"), "nothing");

  // A writer waiting for the lock, ended by SIGTERM, dies by it.
  Background holder("exec flock '" + path("real/.keldra-keys.lock") + "' cat");
  ASSERT_TRUE(wait_until([&] { return holds_a_lock(holder.pid()); }));
  {
    Background waiting(tool_exec("add --filename real/keys.txt") + " 2> '" +
                       path("waiting.err") + "'");
    ASSERT_TRUE(wait_until([&] {
      return file("waiting.err").find("waiting for") != std::string::npos;
    })) << file("waiting.err");
    waiting.signal(SIGTERM);
    const int status = waiting.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << "wait status " << status;
  }
  holder.close_input();

  // An edit ended while its editor runs: the copy, the editor's extras
  // and the folder all go. The editor says where the copy is, and then
  // waits to be ended.
  dir.write("slow.sh",
            "#!/bin/sh\necho swap > \"$1.swp\"\necho \"$1\" > '" +
                path("copy") + ".new'\nmv '" + path("copy") + ".new' '" +
                path("copy") + "'\nexec tail -f /dev/null\n",
            0755);
  Background editing(tool_exec("edit --filename real/keys.txt",
                               "EDITOR='" + path("slow.sh") + "' VISUAL=") +
                     " > /dev/null 2>&1");
  ASSERT_TRUE(wait_until([&] { return !file("copy").empty(); }))
      << "the edit was under way";
  std::string copy = file("copy");
  copy.pop_back();
  const std::string folder = copy.substr(0, copy.rfind('/'));
  EXPECT_EQ(folder.rfind(runtime() + "/keldra-edit-", 0), 0u) << folder;
  EXPECT_EQ(access((copy + ".swp").c_str(), F_OK), 0);
  editing.signal(SIGTERM);
  const int status = editing.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "wait status " << status;
  EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder << " is left";
  EXPECT_EQ(in_runtime(), "") << "left in the memory folder";
}

} // namespace
} // namespace keldra_test
