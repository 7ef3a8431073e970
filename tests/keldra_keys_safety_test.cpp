// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// keldra-keys never loses a key, never locks the server out and never shows
// a secret: the tool run as operators run it, at once by several, on files a
// server owns, on paths that are not regular files, with file keys from
// every source.
#include "tests/support/tool_runner.h"
#include "tests/support/test_users.h"

#include <csignal>
#include <optional>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "keyfile/container.h"

namespace keldra_test {
namespace {

// The inline case passes this bare text on the command line, while "pass" holds it with a newline
// after it; both must open the same keys.enc. It has spaces but no single quote, so it can stand
// between single quotes in a shell command.
constexpr char FILE_KEY[] = "a file key strong enough for tests";

// There is no SetUp here: a test that needs an encrypted file calls make_encrypted_key_file()
// itself, and the others start without one. Commands name files relative to the test's folder,
// while direct system calls go through path().
class KeldraKeysSafety : public ToolTest {
protected:
  // keys.enc, ids 1 to 3, under the file key in "pass".
  void make_encrypted_key_file() {
    // The file key is written first because encrypt reads it. keys.txt stays beside keys.enc
    // afterwards, and some tests use it as a file to rewrite or as the plain text of the keys.
    dir.write("pass", std::string(FILE_KEY) + "\n");
    ASSERT_EQ(tool("generate --ids 1-3 --out keys.txt").status, 0);
    ASSERT_EQ(
        tool("encrypt --in keys.txt --out keys.enc --filekey FILE:pass").status,
        0);
  }
  // The ids the file serves, as list prints them.
  std::set<uint32_t> listed(const std::string &args) {
    std::set<uint32_t> ids;
    std::istringstream lines(tool("list --no-legend " + args).out);
    // stoul skips the blanks before the id and stops at the first character that is not a digit,
    // so "         4   256" gives 4. A line that does not begin with a number would throw and fail
    // the test.
    for (std::string line; std::getline(lines, line);)
      ids.insert(static_cast<uint32_t>(std::stoul(line)));
    return ids;
  }
};

TEST_F(KeldraKeysSafety, WritersAtOnceLoseNoKey) {
  make_encrypted_key_file();
  // keys.enc is not made anew between rounds, so it grows from 3 keys to 9, then 15, and holds 33
  // after the fifth.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Six adds at once: every key that a run reports is in the file after.
    std::string command;
    // Each add goes to the background, and all append to one log. A plain wait returns 0 however
    // the jobs ended, so the status says nothing about the adds; one that failed shows up below as
    // an id too few.
    for (int i = 0; i < 6; ++i)
      command += tool_command("add --filename keys.enc --filekey FILE:pass") +
                 " 2>>" + path("adds.log") + " & ";
    ASSERT_EQ(run("(" + command + "wait)"), 0);
    std::set<uint32_t> reported;
    std::istringstream log(file("adds.log"));
    // Words are split at blanks and must match whole: "key 4" yields 4, while "keys" is passed
    // over.
    for (std::string word; log >> word;)
      if (word == "key") {
        uint32_t id;
        if (log >> id) {
          // insert() gives false for an id already in the set, which would mean that two writers
          // read the same file and both picked the same next id.
          EXPECT_TRUE(reported.insert(id).second) << "key " << id << " twice";
        }
      }
    EXPECT_EQ(reported.size(), 6u) << file("adds.log");
    const auto ids = listed("--filename keys.enc --filekey FILE:pass");
    for (uint32_t id : reported)
      EXPECT_EQ(ids.count(id), 1u) << "key " << id << " was lost";
    // The adds append, so a log left here would bring this round's ids into the next count of six.
    unlink(path("adds.log").c_str());
  }
}

TEST_F(KeldraKeysSafety, OfGeneratesAtOnceWithoutForceExactlyOneWins) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Without --force an existing g.txt is refused, so one left from the round before would make
    // both runs end with 1.
    unlink(path("g.txt").c_str());
    const std::string one = tool_command("generate --ids 1 --out g.txt") +
                            " >/dev/null 2>&1; echo $? >>" + path("codes");
    ASSERT_EQ(run("(" + one + " & " + one + " & wait)"), 0);
    const std::string codes = file("codes");
    // Either run may be the one that succeeds, so both orders of the two status lines are
    // accepted.
    EXPECT_TRUE(codes == "0\n1\n" || codes == "1\n0\n") << codes;
    // The statuses are appended too; the next round must find two lines, not four.
    unlink(path("codes").c_str());
  }
}

TEST_F(KeldraKeysSafety, ARewriteKeepsTheOwnerAndModeTheServerNeeds) {
  if (geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  make_encrypted_key_file();
  ASSERT_EQ(chown(path("keys.enc").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("keys.enc").c_str(), 0640), 0);
  ASSERT_EQ(chown(path("keys.txt").c_str(), 65534, 65534), 0);
  for (const char *command :
       {"add --filename keys.enc --filekey FILE:pass",
        "generate --ids 1-4 --out keys.txt --force",
        "encrypt --in keys.txt --out keys.enc --force --filekey FILE:pass"}) {
    SCOPED_TRACE(command);
    const ToolRun r = tool(command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("wrote '"), std::string::npos)
        << "a file replaced is said to be new: " << r.err;
    for (const char *name : {"keys.enc", "keys.txt"}) {
      struct stat st;
      ASSERT_EQ(stat(path(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u) << name;
      EXPECT_EQ(st.st_gid, 65534u) << name;
    }
  }
  struct stat st;
  ASSERT_EQ(stat(path("keys.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A new file is the runner's unless another owner is asked for, and the
  // run says so, and what the server then needs.
  const ToolRun fresh = tool("generate --ids 1-2 --out fresh.txt");
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_NE(fresh.err.find("wrote 'fresh.txt', mode 0600, owned by root; the "
                           "server's user must own it to read it (chown USER "
                           "'fresh.txt', or --owner next time)"),
            std::string::npos)
      << fresh.err;
  // A new file-key file alike: the server reads it too.
  const ToolRun fresh_key = tool("generate-filekey --out fresh.filekey");
  EXPECT_EQ(fresh_key.status, 0) << fresh_key.err;
  EXPECT_NE(fresh_key.err.find("wrote 'fresh.filekey', mode 0600, owned by "
                               "root; the server's user must own it to read "
                               "it (chown USER 'fresh.filekey', or --owner "
                               "next time)"),
            std::string::npos)
      << fresh_key.err;
  const ToolRun given =
      tool("generate-filekey --out new.filekey --owner 65534:65534");
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.err.find("wrote '"), std::string::npos) << given.err;
  ASSERT_EQ(stat(path("new.filekey").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // --owner USER is the user and the user's login group, as USER: is.
  const struct passwd *pw = getpwuid(65534);
  ASSERT_NE(pw, nullptr);
  for (const std::string &owner : {std::string(pw->pw_name),
                                  std::string(pw->pw_name) + ":"}) {
    SCOPED_TRACE(owner);
    unlink(path("srv.filekey").c_str());
    ASSERT_EQ(tool("generate-filekey --out srv.filekey --owner " + owner)
                  .status,
              0);
    ASSERT_EQ(stat(path("srv.filekey").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, pw->pw_gid);
  }
}

// In a folder others can write, a file at the name is replaced only where
// no stranger could have put it there: root's, the runner's own, or the
// folder owner's. A stranger's is left as it was, --force or not.
TEST_F(KeldraKeysSafety, AStrangersFileWhereOthersCanWriteIsNotReplaced) {
  const std::string nobody = unprivileged();
  if (nobody.empty() || geteuid() != 0)
    GTEST_SKIP() << "needs root, to give files to other users";
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const auto name_of = [](uid_t uid) {
    const struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid);
  };
  struct Row {
    const char *what;
    uid_t folder_owner;
    mode_t folder_mode;
    uid_t file_owner;
    bool by_nobody;
    std::string refused; // empty: replaced
  };
  const std::string theirs = "in a folder that others can write, so anyone "
                             "may have put it there";
  for (const Row &row : {
           Row{"root's own", 0, 0777, 0, false, ""},
           Row{"a stranger's, by root", 0, 0777, 65534, false,
               "belongs to " + name_of(65534) + ", " + theirs},
           Row{"the folder owner's", 65534, 0777, 65534, false, ""},
           Row{"a stranger's where only root writes", 0, 0755, 65534, false,
               ""},
           Row{"the runner's own, by another", 0, 0777, 65534, true, ""},
           Row{"a stranger's, by another", 0, 0777, 1, true,
               "belongs to " + name_of(1) + ", " + theirs},
           // root's file is no trap: what stops this one is its owner, which
           // a new file of nobody's cannot keep.
           Row{"root's, by another", 0, 0777, 0, true, "can't give the new"},
       }) {
    SCOPED_TRACE(row.what);
    const std::string folder = "f" + std::to_string(row.file_owner) + "-" +
                               std::to_string(row.folder_owner) + "-" +
                               (row.by_nobody ? "n" : "r") +
                               std::to_string(row.folder_mode);
    ASSERT_EQ(mkdir(path(folder).c_str(), 0700), 0);
    ASSERT_EQ(chown(path(folder).c_str(), row.folder_owner, 0), 0);
    ASSERT_EQ(chmod(path(folder).c_str(), row.folder_mode), 0);
    const std::string name = folder + "/keys.txt";
    dir.write(name, "1;" + hex_digits(64, 1) + "\n", 0644);
    // Each file of its owner's own group, as the owner could keep it.
    const struct passwd *pw = getpwuid(row.file_owner);
    ASSERT_EQ(chown(path(name).c_str(), row.file_owner,
                    pw != nullptr ? pw->pw_gid : 0),
              0);
    const std::string before = file(name);
    const ToolRun r = tool("generate --ids 1 --out " + name + " --force",
                           row.by_nobody ? nobody : "");
    if (row.refused.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(file(name), before);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(row.refused), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(theirs) != std::string::npos,
                row.refused.find(theirs) != std::string::npos)
          << r.err;
      EXPECT_EQ(file(name), before);
    }
  }
}

TEST_F(KeldraKeysSafety, AnOwnerThatCannotBeKeptIsRefused) {
  const std::string as_user = unprivileged();
  if (as_user.empty() || geteuid() != 0)
    GTEST_SKIP() << "needs root to make a file another user cannot own";
  make_encrypted_key_file();
  chmod(path("pass").c_str(), 0644); // the operator may read the file key
  chmod(path("keys.enc").c_str(), 0644);
  const std::string before = file("keys.enc");
  const ToolRun r =
      tool("add --filename keys.enc --filekey FILE:pass", as_user);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can't give the new"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; run keldra-keys as root."), std::string::npos)
      << "root alone, named once: " << r.err;
  EXPECT_EQ(file("keys.enc"), before);
  EXPECT_EQ(run("ls -a '" + dir.path() + "' | grep -q keldra-tmp"), 1)
      << "no temporary file is left";

  // The owner's own change: a group it is not in, to which the mode gives
  // nothing, becomes its own group; one the mode lets in is refused, with
  // who could keep it, and never "run as" the one who ran it.
  struct Case {
    mode_t mode;
    int status;
    gid_t group_after;
  };
  for (const Case &c : {Case{0600, 0, 65534}, Case{0640, 1, 0}}) {
    SCOPED_TRACE(c.mode);
    unlink(path("own.txt").c_str());
    ASSERT_EQ(tool("generate --ids 1-2 --out own.txt").status, 0);
    ASSERT_EQ(chown(path("own.txt").c_str(), 65534, 0), 0);
    ASSERT_EQ(chmod(path("own.txt").c_str(), c.mode), 0);
    const ToolRun own = tool("add --filename own.txt", as_user);
    EXPECT_EQ(own.status, c.status) << own.err;
    struct stat st {};
    ASSERT_EQ(stat(path("own.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, c.group_after);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.status != 0) {
      EXPECT_NE(own.err.find("only root, or a member of root, can give it "
                             "that group"),
                std::string::npos)
          << own.err;
    }
  }
}

TEST_F(KeldraKeysSafety, OnlyRegularFilesAreWrittenAndALinkIsFollowed) {
  make_encrypted_key_file();
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  // bind() alone makes the entry in the folder; nothing has to listen on it, since only its kind
  // matters.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s",
           path("socket").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address),
            0);
  std::vector<std::pair<std::string, std::string>> targets = {
      {"fifo", "fifo"}, {"folder", "folder"}, {"socket", "socket"}};
  // Making a device node needs root and can be denied even then, so this target is added only if
  // mknod succeeds. Device 1, 3 is the null device on Linux.
  if (geteuid() == 0 && mknod(path("null").c_str(), S_IFCHR | 0600,
                              makedev(1, 3)) == 0)
    targets.push_back({"null", "device"});
  for (const auto &[name, kind] : targets) {
    // generate and decrypt get --force, so the refusal must come from the kind of the target and
    // not from its being there already. An ordinary open of the FIFO could also block for want of
    // a process at the other end.
    for (const std::string &command :
         {"add --filename " + name + " --filekey FILE:pass",
          "generate --ids 1 --force --out " + name,
          "decrypt --in keys.enc --filekey FILE:pass --force --out " + name}) {
      SCOPED_TRACE(command);
      const ToolRun r = tool(command);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("writes only regular files"), std::string::npos)
          << r.err;
      EXPECT_EQ(kind_at(name), kind) << "left as it was";
    }
  }
  close(sock);

  // A link is followed: the file it names is replaced in its own folder.
  ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(rename(path("keys.enc").c_str(), path("real/keys.enc").c_str()), 0);
  // The target of a relative link is looked up from the link's own folder, so this names
  // real/keys.enc beside the link.
  ASSERT_EQ(symlink("real/keys.enc", path("link.enc").c_str()), 0);
  ASSERT_EQ(tool("add --filename link.enc --filekey FILE:pass").status, 0);
  // A new file renamed onto the name link.enc would have taken the link's place and left
  // real/keys.enc with its three keys.
  EXPECT_EQ(kind_at("link.enc"), "link");
  EXPECT_EQ(listed("--filename real/keys.enc --filekey FILE:pass"),
            (std::set<uint32_t>{1, 2, 3, 4}));
}

TEST_F(KeldraKeysSafety, ResultsTheServerWouldRefuseAreNotWritten) {
  struct Case {
    const char *what;
    std::string command;
    std::string says;
  };
 dir.write("pass", std::string(FILE_KEY) + "\n");
  // The key line takes 2 + 64 + 1 = 67 bytes, so the filler brings the file to exactly 1048576:
  // the plain text is just within the limit, and whatever sealing adds takes it over. The filler
  // is one long comment line, so size is the only thing to object to.
  dir.write("big.txt", "1;" + hex_digits(64) + "\n" +
                           std::string(1048576 - 67, '#'));
  // The NUL is built from a count and a character because a string literal converted to
  // std::string would end at it.
  dir.write("nul.txt", "1;" + hex_digits(64) + "\n" + std::string(1, '\0') +
                           "\n");
  // At 64 hex digits a key, 20000 lines of at least 67 bytes come to 1340000 or more. Ids 2-3
  // leave out id 1, the system key. The checks below run for every case, so out.txt must not exist
  // after any of them and nul.txt must keep its bytes.
  for (const Case &c : {
           Case{"over 1 MiB", "generate --ids 1-20000 --out out.txt",
                "over the 1048576"},
           Case{"sealed over 1 MiB",
                "encrypt --in big.txt --out out.txt --filekey-file pass",
                "over the 1048576"},
           Case{"no system key", "generate --ids 2-3 --out out.txt",
                "system key"},
           Case{"a line after a NUL", "add --filename nul.txt",
                "would not be read"},
       }) {
    SCOPED_TRACE(c.what);
    const std::string before = file("nul.txt");
    const ToolRun r = tool(c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(kind_at("out.txt"), "nothing");
    EXPECT_EQ(file("nul.txt"), before);
  }
}

TEST_F(KeldraKeysSafety, AFileKeyIsNeverReplaced) {
  ASSERT_EQ(tool("generate-filekey --out lk.filekey").status, 0);
  const std::string key = file("lk.filekey");
  for (const char *command : {"generate-filekey --out lk.filekey",
                              "generate-filekey --out lk.filekey --force"}) {
    SCOPED_TRACE(command);
    const ToolRun r = tool(command);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("rekey"), std::string::npos) << r.err;
    EXPECT_EQ(file("lk.filekey"), key);
  }
  // --force is refused as such, where no file is there too.
  const ToolRun forced = tool("generate-filekey --out fresh.filekey --force");
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.err,
            "keldra-keys: generate-filekey never replaces a file key, which "
            "may be all that opens an encrypted key file; to give a key file "
            "a new file key, use rekey\n");
  EXPECT_EQ(kind_at("fresh.filekey"), "nothing");
}

TEST_F(KeldraKeysSafety, FileKeysFromEverySourceButNeverAForgottenFilePrefix) {
  make_encrypted_key_file();
  const std::string pass = path("pass");
  struct Case {
    const char *what;
    std::string options, suffix;
    int status;
    std::string says;
  };
  for (const Case &c : {
           Case{"a pipe", "--filekey-file -", "< '" + pass + "'", 0, ""},
           Case{"/dev/stdin", "--filekey FILE:/dev/stdin", "< '" + pass + "'",
                0, ""},
           Case{"a descriptor", "--filekey-fd 7", "7< '" + pass + "'", 0, ""},
           Case{"standard input by its descriptor", "--filekey-fd 0",
                "< '" + pass + "'", 0, ""},
           Case{"inline", std::string("--filekey '") + FILE_KEY + "'", "", 0,
                "can be seen by other users"},
           Case{"a path without FILE:", "--filekey '" + pass + "'", "", 2,
                "write --filekey FILE:"},
           Case{"nothing, and no terminal", "", "< /dev/null", 1,
                "give its file key"},
           Case{"two ways at once", "--filekey-fd 0 --filekey-file pass", "",
                2, "one way only"},
       }) {
    SCOPED_TRACE(c.what);
    const ToolRun r =
        tool("check --filename keys.enc " + c.options, "", c.suffix);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.says.empty()) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
  // A process substitution, as bash gives it.
  EXPECT_EQ(run("bash -c \"" + tool_command("add --filename keys.enc "
                                            "--filekey FILE:<(cat pass)") +
                "\" >/dev/null 2>&1"),
            0);
}

TEST_F(KeldraKeysSafety, TheFileKeyIsAskedForAtATerminalWithoutEcho) {
  make_encrypted_key_file();
  const std::string session =
      at_terminal("'expect:File key for' 'send:" + std::string(FILE_KEY) +
                      "\\n'",
                  "check --filename keys.enc");
  EXPECT_NE(session.find("File key for 'keys.enc': "), std::string::npos)
      << session;
  EXPECT_NE(session.find("accepted: 3 keys"), std::string::npos) << session;
  EXPECT_EQ(session.find(FILE_KEY), std::string::npos) << "echoed";
  EXPECT_NE(session.find("exit=0"), std::string::npos) << session;
}

TEST_F(KeldraKeysSafety, ItsMemoryCannotBeDumpedOrRead) {
  const std::string as_user = unprivileged();
  if (as_user.empty())
    GTEST_SKIP() << "the unprivileged user cannot run the built tool here";
  make_encrypted_key_file();
  chmod(path("keys.enc").c_str(), 0666);
  chmod(path("pass").c_str(), 0644);
  // The tool waits at a lock held here, to be looked at while it does.
  Background holder("exec flock '" + path(".keldra-keys.lock") + "' cat");
  ASSERT_TRUE(wait_until([&] { return holds_a_lock(holder.pid()); }));
  Background adding(tool_exec("add --filename keys.enc --filekey FILE:pass",
                              as_user) +
                    " > /dev/null 2> '" + path("add.err") + "'");
  ASSERT_TRUE(wait_until([&] {
    return file("add.err").find("waiting for") != std::string::npos;
  })) << file("add.err");
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(adding.pid());
  ASSERT_EQ(stat((proc + "/environ").c_str(), &st), 0);
  // A process that is not dumpable has its /proc files owned by root.
  EXPECT_EQ(st.st_uid, 0u);
  const std::string limits = read_file(proc + "/limits");
  EXPECT_NE(limits.find("Max core file size        0                    0"),
            std::string::npos)
      << limits;
  holder.close_input();
  EXPECT_NE(adding.wait(), -1) << "it went on once the lock was free";
}

TEST_F(KeldraKeysSafety, NoFreedBlockHoldsAKeyOrTheFileKey) {
  if (KELDRA_SANITIZED)
    GTEST_SKIP() << "the sanitizer owns malloc and free";
  make_encrypted_key_file();
  const std::string text = file("keys.txt");
  const std::string key2 = text.substr(text.find("\n2;") + 3, 64);
  const auto key2_bytes = decode_hex(key2);
  // Key 2 is searched for both as its 64 hex digits and as the 32 bytes they stand for, since the
  // tool may hold either. Hex carries raw bytes through an environment variable and leaves the
  // colon free as separator.
  const std::string secrets =
      encode_hex(FILE_KEY) + ":" + encode_hex(key2) + ":" +
      encode_hex(std::string(key2_bytes.begin(), key2_bytes.end()));
  // The order matters at the end: decrypt writes the plain.txt that encrypt then reads. No command
  // removes key 2, so the secrets searched for are in use in every run.
  for (const std::string &command : std::vector<std::string>{
           "check --filename keys.enc --filekey FILE:pass",
        std::string("check --filename keys.enc --filekey '") + FILE_KEY + "'",
        "add --filename keys.enc --filekey FILE:pass",
        "decrypt --in keys.enc --out plain.txt --force --filekey FILE:pass",
        "encrypt --in plain.txt --out keys.enc --force --filekey-file pass"}) {
    SCOPED_TRACE(command);
    const std::string report = path("scan");
    // A report left by the command before could supply the word "searched" for a run in which the
    // scan never loaded.
    unlink(report.c_str());
    const ToolRun r =
        tool(command, "LD_PRELOAD='" + std::string(FREE_SCAN_PATH) +
                          "' KELDRA_FREE_SCAN=" + secrets +
                          " KELDRA_FREE_SCAN_REPORT='" + report + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string scan = file("scan");
    // An empty report would also lack "found", so the scan must first prove that it ran.
    EXPECT_NE(scan.find("searched"), std::string::npos) << "the scan ran";
    EXPECT_EQ(scan.find("found"), std::string::npos) << scan;
  }
}

TEST_F(KeldraKeysSafety, ATemporaryFileLeftByAKilledWriterIsRemoved) {
  make_encrypted_key_file();
  dir.write(".keys.enc.keldra-tmp-Ab12Cd", "the new keys of a killed run");
  const ToolRun r = tool("add --filename keys.enc --filekey FILE:pass");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("left by a keldra-keys that was interrupted"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(kind_at(".keys.enc.keldra-tmp-Ab12Cd"), "nothing");

  // An interrupted write leaves nothing: here the check of the new file
  // waits in the loading of a "plugin" that opens a FIFO, with the new file
  // written, and a SIGTERM ends the tool, by that signal. The FIFO opens for
  // writing without waiting once the tool has it open to read.
  ASSERT_EQ(mkfifo(path("hang.fifo").c_str(), 0600), 0);
  const std::string before = file("keys.enc");
  Background adding(
      tool_exec("add --filename keys.enc --filekey FILE:pass --plugin " +
                    std::string(WAITING_LIBRARY_PATH),
                "KELDRA_TEST_WAIT_FIFO='" + path("hang.fifo") + "'") +
      " > /dev/null 2>&1");
  int plugin = -1;
  ASSERT_TRUE(wait_until([&] {
    plugin = open(path("hang.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return plugin >= 0;
  })) << "the tool never came to load the plugin";
  EXPECT_EQ(run("ls -a '" + dir.path() + "' | grep -q keldra-tmp"), 1)
      << "the new file has no name yet";
  adding.signal(SIGTERM);
  const int status = adding.wait();
  close(plugin);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "wait status " << status;
  EXPECT_EQ(run("ls -a '" + dir.path() + "' | grep -q keldra-tmp"), 1);
  EXPECT_EQ(file("keys.enc"), before);
}

// A file that holds keys is never left for every user: a change keeps
// what the owner's group had, takes what everybody had, and says so; a file
// restored where there was none is as private.
TEST_F(KeldraKeysSafety, AKeyFileIsNeverLeftOpenToEveryUser) {
  struct Case {
    mode_t before, after;
  };
  for (const Case &c : {Case{0644, 0640}, Case{0666, 0660}, Case{0604, 0600},
                        Case{0640, 0640}, Case{0600, 0600}}) {
    SCOPED_TRACE(c.before);
    unlink(path("m.txt").c_str());
    ASSERT_EQ(tool("generate --ids 1-2 --out m.txt").status, 0);
    ASSERT_EQ(chmod(path("m.txt").c_str(), c.before), 0);
    const ToolRun r = tool("--keep-backups 0 add --filename m.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(path("m.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    char said[16];
    snprintf(said, sizeof said, "mode %04o", c.after);
    EXPECT_EQ(r.err.find("could be read or changed by every user") !=
                  std::string::npos,
              c.before != c.after)
        << r.err;
    if (c.before != c.after) {
      EXPECT_NE(r.err.find(std::string("the new file is ") + said),
                std::string::npos)
          << r.err;
    }
  }
  // From a backup every user could read, to where the key file is gone.
  ASSERT_EQ(tool("generate --ids 1-2 --out r.txt").status, 0);
  ASSERT_EQ(tool("add --filename r.txt").status, 0);
  ASSERT_EQ(chmod(path("r.txt.~1~").c_str(), 0644), 0);
  ASSERT_EQ(unlink(path("r.txt").c_str()), 0);
  const ToolRun restored = tool("restore --filename r.txt --backup 1 --yes");
  ASSERT_EQ(restored.status, 0) << restored.err;
  struct stat st {};
  ASSERT_EQ(stat(path("r.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// As many backups as asked for stay, and a change whose backup cannot be
// made is not made.
TEST_F(KeldraKeysSafety, BackupsAreKeptAsAskedOrTheChangeIsNotMade) {
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  ToolRun pruned{};
  for (int i = 0; i < 3; ++i) {
    pruned = tool("--keep-backups 1 add --filename keys.txt");
    ASSERT_EQ(pruned.status, 0) << pruned.err;
  }
  EXPECT_NE(pruned.err.find("removed the oldest backup '" + path("keys.txt") +
                            ".~2~' (--keep-backups 1)"),
            std::string::npos)
      << pruned.err;
  std::set<std::string> backups;
  for (int n = 1; n <= 4; ++n)
    if (access(path("keys.txt.~" + std::to_string(n) + "~").c_str(), F_OK) == 0)
      backups.insert("~" + std::to_string(n) + "~");
  EXPECT_EQ(backups, std::set<std::string>{"~3~"});

  // The highest number taken: no backup can follow it.
  dir.write("keys.txt.~999999999~", file("keys.txt"));
  const std::string before = file("keys.txt");
  const ToolRun r = tool("add --filename keys.txt");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("has the highest number keldra-keys reads"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(file("keys.txt"), before);
  EXPECT_NE(access(path("keys.txt.~4~").c_str(), F_OK), 0);

  // Sealing it in place, its plain backups are sealed first: the change
  // that then fails leaves the file as it was, and says what it did not.
  dir.write("pass", std::string(FILE_KEY) + "\n");
  const ToolRun sealing = tool("encrypt --in keys.txt --out keys.txt --force "
                               "--filekey-file pass");
  EXPECT_EQ(sealing.status, 1) << sealing.err;
  EXPECT_NE(sealing.err.find("'keys.txt' itself is as it was, but its plain "
                             "backups are sealed under the new file key now"),
            std::string::npos)
      << sealing.err;
  EXPECT_EQ(file("keys.txt"), before);
  EXPECT_TRUE(keyfile::open_container(file("keys.txt.~3~"), FILE_KEY));
}

// A key file of other names: the change goes to this name alone, the
// others keep the old bytes, and that is said; its backup is a copy.
TEST_F(KeldraKeysSafety, AKeyFileOfOtherNamesIsChangedAtThisNameAlone) {
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  const std::string before = file("keys.txt");
  ASSERT_EQ(link(path("keys.txt").c_str(), path("alias").c_str()), 0);
  const ToolRun one = tool("add --filename keys.txt");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.err.find("'keys.txt' has 1 other name (hard links), which "
                         "keeps the old content after this change"),
            std::string::npos)
      << one.err;
  EXPECT_EQ(file("alias"), before);
  EXPECT_NE(file("keys.txt"), before);
  struct stat st {};
  ASSERT_EQ(stat(path("keys.txt.~1~").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(file("keys.txt.~1~"), before);

  ASSERT_EQ(link(path("keys.txt").c_str(), path("alias2").c_str()), 0);
  ASSERT_EQ(link(path("keys.txt").c_str(), path("alias3").c_str()), 0);
  const ToolRun two = tool("add --filename keys.txt");
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_NE(two.err.find("'keys.txt' has 2 other names (hard links), which "
                         "keep the old content after this change"),
            std::string::npos)
      << two.err;
}

// A plain backup that cannot be sealed (one too large to read) stops a
// sealing in place before anything is changed: the key file and every
// backup are as they were, and so said.
TEST_F(KeldraKeysSafety, APlainBackupThatCannotBeSealedStopsTheChange) {
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  ASSERT_EQ(tool("add --filename keys.txt").status, 0);
  ASSERT_EQ(run("truncate -s 100M '" + path("keys.txt.~5~") + "'"), 0);
  ASSERT_EQ(chmod(path("keys.txt.~5~").c_str(), 0600), 0);
  dir.write("pass", std::string(FILE_KEY) + "\n");
  const std::string before = file("keys.txt");
  const std::string backup = file("keys.txt.~1~");
  const ToolRun r = tool("encrypt --in keys.txt --out keys.txt --force "
                         "--filekey-file pass");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("'keys.txt.~5~' is 104857600 bytes, more than the "
                       "67108864 read here; 'keys.txt' is unchanged"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(file("keys.txt"), before);
  EXPECT_EQ(file("keys.txt.~1~"), backup);
  struct stat st {};
  ASSERT_EQ(stat(path("keys.txt.~5~").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100 << 20);
}

// A plain key file sealed in its own place leaves no plain backup: each is
// sealed where it is, still its owner's and as private, and opens under
// the new file key; the plain bytes are overwritten. One sealed before is
// left as it is, and still opens.
TEST_F(KeldraKeysSafety, PlainBackupsAreSealedInTheirPlaceForTheirOwner) {
  KELDRA_NEED_USERS(srv, mal);
  (void)mal;
  ASSERT_EQ(mkdir(path("s").c_str(), 0750), 0);
  dir.write("s/pass", std::string(FILE_KEY) + "\n");
  ASSERT_EQ(tool("generate --ids 1-2 --out s/keys.txt").status, 0);
  ASSERT_EQ(tool("add --filename s/keys.txt").status, 0);
  ASSERT_EQ(tool("add --filename s/keys.txt").status, 0);
  run("chown -R " + std::to_string(srv.uid) + ":" + std::to_string(srv.gid) +
      " '" + path("s") + "'");
  const std::string plain = file("s/keys.txt.~1~");
  const int held = open(path("s/keys.txt.~1~").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  const ToolRun sealed = tool("encrypt --in s/keys.txt --out s/keys.txt "
                              "--force --filekey-file s/pass");
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_NE(sealed.err.find("sealed the plain backups of 's/keys.txt'"),
            std::string::npos)
      << sealed.err;
  std::string after(plain.size(), 'x');
  EXPECT_EQ(pread(held, &after[0], after.size(), 0),
            static_cast<ssize_t>(after.size()));
  EXPECT_EQ(after, std::string(plain.size(), '\0'))
      << "the plain backup is left whole on the disk";
  close(held);
  for (const char *name :
       {"s/keys.txt", "s/keys.txt.~1~", "s/keys.txt.~2~", "s/keys.txt.~3~"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(lstat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, srv.uid);
    EXPECT_EQ(st.st_gid, srv.gid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(keyfile::open_container(file(name), FILE_KEY));
  }
  EXPECT_EQ(std::string(
                keyfile::open_container(file("s/keys.txt.~1~"), FILE_KEY)
                    ->view()),
            plain);
  const ToolRun checked =
      tool("check --filename s/keys.txt --filekey-file s/pass");
  EXPECT_NE(checked.out.find("backups: 3, 3 of them load with this file key"),
            std::string::npos)
      << checked.out << checked.err;

  // Plain again, then sealed again: what was sealed already stays as it is.
  ASSERT_EQ(tool("decrypt --in s/keys.txt --out s/keys.txt --force "
                 "--filekey-file s/pass")
                .status,
            0);
  const std::string sealed_before = file("s/keys.txt.~3~");
  ASSERT_EQ(tool("encrypt --in s/keys.txt --out s/keys.txt --force "
                 "--filekey-file s/pass")
                .status,
            0);
  EXPECT_EQ(file("s/keys.txt.~3~"), sealed_before);
  const ToolRun again =
      tool("check --filename s/keys.txt --filekey-file s/pass");
  EXPECT_NE(again.out.find("backups: 3, 3 of them load with this file key"),
            std::string::npos)
      << again.out << again.err;
  const ToolRun restored = tool("restore --filename s/keys.txt "
                                "--filekey-file s/pass --backup 3 --yes");
  EXPECT_EQ(restored.status, 0) << restored.err;
}

// A plain key file that a container takes the place of leaves no plain
// keys on the disk: once no name is left to its old inode, the tool has
// overwritten that with zeros, whichever command sealed it and whoever ran
// it, or said that it could not. A hard link that still names the old file
// keeps it whole, and the old inode of a file that stays plain is left as
// it was.
TEST_F(KeldraKeysSafety, APlainKeyFileSealedInPlaceLeavesNoPlainInode) {
  const std::string seal =
      "encrypt --in keys.txt --out keys.txt --force --filekey-file pass";
  const std::optional<TestUser> srv =
      test_users_missing().empty() ? test_user(SERVER_USER) : std::nullopt;
  enum Old { zeroed, kept, kept_and_said };
  struct Case {
    const char *what;
    std::string setup; // tool runs, each ending in ";", before the one held
    std::string command;
    Old old;
    bool linked = false;  // the key file has another name too
    bool as_srv = false;  // in a folder of srv's, run by srv
    mode_t mode = 0600;
  };
  const std::vector<Case> cases = {
      {"encrypt in place", "", seal, zeroed},
      {"encrypt in place, no backups", "", "--keep-backups 0 " + seal, zeroed},
      {"encrypt in place by the server's user", "", seal, zeroed, false, true},
      {"rekey a plain file", "",
       "rekey --filename keys.txt --new-filekey-file new.key --yes", zeroed},
      // A plain file the server would refuse: the sealed backup takes its
      // place as it is.
      {"restore a sealed backup over a plain file, no backups",
       seal + "; decrypt --in keys.txt --out keys.txt --force "
              "--filekey-file pass;",
       "--keep-backups 0 restore --filename keys.txt --backup 1 "
       "--backup-filekey-file pass --yes",
       zeroed},
      {"encrypt in place a file of two names", "", seal, kept, true},
      {"add to a plain file, no backups", "",
       "--keep-backups 0 add --filename keys.txt", kept},
      // Its owner may not write it: the change is made, and the keys that
      // stay in its blocks are said.
      {"encrypt in place a read-only file of the server's user", "",
       "--keep-backups 0 " + seal, kept_and_said, false, true, 0400},
  };
  if (srv) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    if (c.as_srv && !srv)
      continue; // the test users are not there
    const std::string folder = "c" + std::to_string(i);
    const std::string in = "cd '" + path(folder) + "' && ";
    const std::string as = c.as_srv ? srv->as() : "";
    ASSERT_EQ(mkdir(path(folder).c_str(), 0700), 0);
    dir.write(folder + "/pass", std::string(FILE_KEY) + "\n");
    if (c.as_srv)
      run("chown -R " + std::to_string(srv->uid) + ":" +
          std::to_string(srv->gid) + " '" + path(folder) + "'");
    ASSERT_EQ(tool("generate --ids 1-3 --out keys.txt", in + as).status, 0);
    std::istringstream setup(c.setup);
    for (std::string step; std::getline(setup, step, ';');)
      ASSERT_EQ(tool(step, in + as).status, 0) << step;
    if (!c.setup.empty()) // a line the server refuses, after the keys
      dir.write(folder + "/keys.txt", file(folder + "/keys.txt") + "2;zz\n");
    if (c.linked) {
      ASSERT_EQ(link(path(folder + "/keys.txt").c_str(),
                     path(folder + "/alias").c_str()),
                0);
    }
    ASSERT_EQ(chmod(path(folder + "/keys.txt").c_str(), c.mode), 0);
    const std::string plain = file(folder + "/keys.txt");
    const int held = open(path(folder + "/keys.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    const ToolRun r = tool(c.command, in + as);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string old(plain.size(), 'x');
    EXPECT_EQ(pread(held, &old[0], old.size(), 0),
              static_cast<ssize_t>(old.size()));
    close(held);
    EXPECT_EQ(keyfile::is_container(file(folder + "/keys.txt")),
              c.command.find("add ") == std::string::npos)
        << "the change was not made";
    if (c.old == zeroed) {
      EXPECT_EQ(old, std::string(plain.size(), '\0'))
          << "the old plain file is left whole on the disk";
    } else {
      EXPECT_EQ(old, plain) << "the old file was overwritten";
    }
    const std::string said = "the change is made, but the old 'keys.txt' "
                             "could not be overwritten (Permission denied), "
                             "so plain keys may remain in the old file's "
                             "blocks";
    // Said where it could not be done, and only there, in whatever words.
    EXPECT_EQ(r.err.find("could not be overwritten") != std::string::npos,
              c.old == kept_and_said)
        << r.err;
    if (c.old == kept_and_said)
      EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  }
}

// --owner gives the new file the user and group asked for, over a file of
// another owner too.
TEST_F(KeldraKeysSafety, AGivenOwnerAndGroupTakeThePlaceOfTheOld) {
  KELDRA_NEED_USERS(srv, mal);
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  const std::string owner =
      std::to_string(srv.uid) + ":" + std::to_string(mal.gid);
  const ToolRun r =
      tool("generate --ids 1-3 --out keys.txt --force --owner " + owner);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(path("keys.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, srv.uid);
  EXPECT_EQ(st.st_gid, mal.gid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The file key rekey makes for a key file named by no file-key file: the
// key file's owner's, for them alone, of 256 random bits, another each time.
TEST_F(KeldraKeysSafety, ANewFileKeyIsPrivateAndWhollyRandom) {
  make_encrypted_key_file();
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(path("keys.enc").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(path("keys.enc").c_str(), 0640), 0);
  std::set<std::string> made;
  std::string key = FILE_KEY;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "new" + std::to_string(round) + ".key";
    const ToolRun r =
        tool("rekey --filename keys.enc --filekey '" + key +
                 "' --new-filekey-file " + name + " --yes",
             "umask 0;");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, root ? 65534u : geteuid());
    key = file(name);
    ASSERT_EQ(key.size(), 65u) << key;
    EXPECT_EQ(key.back(), '\n');
    key.pop_back();
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos)
        << key;
    EXPECT_GE(std::set<char>(key.begin(), key.end()).size(), 8u) << key;
    made.insert(key);
    EXPECT_TRUE(keyfile::open_container(file("keys.enc"), key));
  }
  EXPECT_EQ(made.size(), 2u);
  // To standard output: the key and its line end, nothing more.
  const ToolRun out = tool("generate-filekey --out -");
  ASSERT_EQ(out.status, 0) << out.err;
  ASSERT_EQ(out.out.size(), 65u) << out.out;
  EXPECT_EQ(out.out.find_first_not_of("0123456789abcdef"), 64u) << out.out;
  EXPECT_EQ(made.count(out.out.substr(0, 64)), 0u);
}

// A random source that gives out while keys, a file key or a container's
// salt are drawn stops the command at once, with the reason, and leaves
// every file as it was: no key made of what the buffer held before.
TEST_F(KeldraKeysSafety, AFailingRandomSourceStopsTheCommandAndWritesNothing) {
  if (KELDRA_SANITIZED)
    GTEST_SKIP() << "a sanitizer's runtime must be the first library loaded";
  make_encrypted_key_file();
  struct Case {
    std::string command;
    int fails_at; // the draw that fails, from 1
    std::string err;
  };
  const std::string nothing =
      "keldra-keys: the random source failed; nothing was written\n";
  for (const Case &c : {
           Case{"generate --ids 1-3 --out new.txt", 1, nothing},
           Case{"generate --ids 1-3 --out new.txt", 3, nothing},
           Case{"generate --ids 1 --out -", 1, nothing},
           Case{"add --filename keys.txt", 1, nothing},
           Case{"add --filename keys.enc --filekey-file pass", 1, nothing},
           Case{"add --filename keys.enc --filekey-file pass", 2,
                "keldra-keys: the random source failed; 'keys.enc' is "
                "unchanged\n"},
           Case{"encrypt --in keys.txt --out new.enc --filekey-file pass", 1,
                nothing},
           Case{"generate-filekey --out new.key", 1, nothing},
           Case{"generate-filekey --out -", 1, nothing},
           Case{"generate-filekey --credential-out new.cred", 1, nothing},
           Case{"rekey --filename keys.enc --filekey-file pass "
                "--new-filekey-file new.key --yes",
                1, nothing},
           // the new file key made, and the key file's sealing failing
           Case{"rekey --filename keys.enc --filekey-file pass "
                "--new-filekey-file new.key --yes",
                2,
                "keldra-keys: warning: after this, only the new file key opens "
                "'keys.enc', not the old one; the server's filekey setting "
                "must name it before the server starts again\nkeldra-keys: "
                "warning: the new file key will be made in 'new.key'\n"
                "keldra-keys: the random source failed; 'keys.enc' is "
                "unchanged\nkeldra-keys: removed the new file key in "
                "'new.key' again, as 'keys.enc' was not changed\n"},
       }) {
    SCOPED_TRACE(c.command + " failing at " + std::to_string(c.fails_at));
    const std::string plain = file("keys.txt"), sealed = file("keys.enc");
    const ToolRun r =
        tool("--audit-log audit.log " + c.command,
             "KELDRA_RANDOM_FAILS_AT=" + std::to_string(c.fails_at) +
                 " LD_PRELOAD='" + FAILING_RANDOM_PATH + "'",
             "< /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(file("keys.txt"), plain);
    EXPECT_EQ(file("keys.enc"), sealed);
    for (const char *made : {"new.txt", "new.enc", "new.key", "new.cred",
                             "keys.txt.~1~", "keys.enc.~1~"})
      EXPECT_EQ(kind_at(made), "nothing") << made;
  }
  // The same draws, working, make what was asked for.
  const ToolRun made = tool("generate --ids 1-3 --out new.txt",
                            "KELDRA_RANDOM_FAILS_AT=4 LD_PRELOAD='" +
                                std::string(FAILING_RANDOM_PATH) + "'");
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(listed("--filename new.txt"), (std::set<uint32_t>{1, 2, 3}));
}

// A caller may start the tool with a standard stream closed. The next file
// the tool opens would then take that number, and its messages or output
// would go into that file: a key file, a backup, the audit log. Every write
// to 0, 1 or 2 must reach /dev/null or what the caller gave, and the files
// the run changed must stay as they should.
TEST_F(KeldraKeysSafety, AClosedStandardStreamTakesNoneOfTheToolsFiles) {
  if (const std::string why = strace_missing(); !why.empty())
    GTEST_SKIP() << why;
  if (const std::string why = strace_blind(); !why.empty())
    GTEST_SKIP() << why;
  make_encrypted_key_file();
  for (const char *closed : {"2>&-", "1>&- 2>&-", "0<&- 1>&- 2>&-"}) {
    SCOPED_TRACE(closed);
    const std::string log = path("writes");
    run(tool_command("--audit-log audit.log add --filename keys.enc "
                     "--filekey-file pass",
                     std::string(STRACE) + " -f -y -o '" + log +
                         "' -e trace=write,writev,pwrite64") +
        " " + closed);
    std::istringstream lines(file("writes"));
    int messages = 0;
    for (std::string line; std::getline(lines, line);) {
      const size_t call = line.find(" write");
      if (call == std::string::npos || line.size() < call + 9)
        continue;
      const size_t fd_at = line.find('(', call) + 1;
      if (line[fd_at] < '0' || line[fd_at] > '2' || line[fd_at + 1] != '<')
        continue;
      ++messages;
      EXPECT_EQ(line.compare(fd_at + 1, 11, "</dev/null>"), 0) << line;
    }
    EXPECT_GT(messages, 0) << "the run said nothing at all";
    EXPECT_EQ(tool("check --filename keys.enc --filekey-file pass").status, 0);
    std::istringstream records(file("audit.log"));
    for (std::string record; std::getline(records, record);)
      EXPECT_EQ(record.compare(0, 9, "{\"time\":\""), 0) << record;
  }
}

// A key file whose name leaves no room for the name of its new file beside
// it: the change is refused whole, and nothing is left in the folder.
TEST_F(KeldraKeysSafety, ANameWithNoRoomBesideItIsLeftAsItWas) {
  const std::string name(250, 'k');
  ASSERT_EQ(tool("generate --ids 1-3 --out " + name).status, 0);
  const std::string before = file(name);
  const ToolRun r = tool("--keep-backups 0 add --filename " + name);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File name too long; '" + name + "' is unchanged\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(file(name), before);
  EXPECT_EQ(run("ls -A '" + dir.path() + "' | grep -v -x -e '" + name +
                "' -e .keldra-keys.lock"),
            1)
      << "something was left";
}

// The server reads a key file of up to 1 MiB: one of exactly that size is
// changed, and one a byte over is refused with nothing written.
TEST_F(KeldraKeysSafety, AKeyFileOfTheLargestSizeTheServerReadsIsChanged) {
  std::string keys;
  for (int id = 1; id < 100; ++id)
    keys += std::to_string(id) + ";" + hex_digits(64, id) + "\n";
  const size_t pad = 1048576 - keys.size();
  for (const size_t over : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(over);
    dir.write("keys.txt", keys + "#" + std::string(pad - 2 + over, 'x') + "\n",
              0600);
    const std::string before = file("keys.txt");
    const ToolRun r =
        tool("--keep-backups 0 remove --filename keys.txt --id 5 --yes");
    if (over == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(file("keys.txt").find("\n5;"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("'keys.txt' is 1048577 bytes, over the 1048576 the "
                           "server reads; nothing was written"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(file("keys.txt"), before);
    }
  }
}

// A key file restored where its name is gone stands in for its backup: the
// backup's owner and group, and its mode without what it gave every user.
TEST_F(KeldraKeysSafety, AKeyFileRestoredWhereNoneIsTakesItsBackupsOwner) {
  if (geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  ASSERT_EQ(rename(path("keys.txt").c_str(), path("keys.txt.~1~").c_str()), 0);
  ASSERT_EQ(chown(path("keys.txt.~1~").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("keys.txt.~1~").c_str(), 0664), 0);
  const ToolRun r = tool("restore --filename keys.txt --backup 1 --yes");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(path("keys.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(file("keys.txt"), file("keys.txt.~1~"));
  EXPECT_EQ(r.err.find("wrote '"), std::string::npos)
      << "said to be the runner's new file: " << r.err;
}

} // namespace
} // namespace keldra_test
