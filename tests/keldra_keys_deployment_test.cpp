// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// keldra-keys where a service runs under systemd: the file key sealed as an
// encrypted credential for its whole life (made, used by every command,
// rotated, never in plain on disk), the drop-in that loads it and checks
// the key file before each start, and the metrics that the real node
// exporter reads.
#include "tests/support/sealed_credentials.h"
#include "tests/support/test_users.h"
#include "tests/support/tool_runner.h"

#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "keyfile/container.h"

namespace keldra_test {
namespace {

constexpr char SETTING[] =
    "filekey=FILE:/run/credentials/srv.service/keldra.filekey\n";

class KeldraKeysDeployment : public ToolTest {
protected:
  void SetUp() override {
    const std::string why = use_test_host_key(path("host.secret"));
    if (!why.empty())
      GTEST_SKIP() << why;
  }
  // keys.enc, ids 1 to 4, under a new file key sealed in fk.cred.
  void seal_key_file() {
    ASSERT_EQ(tool("generate-filekey --credential-out fk.cred").status, 0);
    ASSERT_EQ(tool("generate --ids 1-4 --out keys.txt").status, 0);
    ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc "
                   "--filekey-credential fk.cred")
                  .status,
              0);
  }
  // The file key sealed in the credential `name`, as the server reads it.
  std::string file_key_in(const std::string &name) {
    std::string key = unsealed(file(name));
    while (!key.empty() && key.back() == '\n')
      key.pop_back();
    return key;
  }
  // Whether `secret` is in a file below the scratch folder or in the
  // tool's memory folder.
  bool on_disk(const std::string &secret) {
    return run("grep -r -l -F -e '" + secret + "' '" + dir.path() + "' '" +
               runtime() + "' >/dev/null 2>&1") == 0;
  }
  // The tool run with `args` from the folder `folder` of the scratch folder.
  ToolRun run_in(const std::string &folder, const std::string &args,
                 const std::string &prefix) {
    const std::string out = path(".out"), err = path(".err");
    const int status = run("cd '" + path(folder) + "' && " + prefix + " " +
                           KELDRA_TOOL_PATH + " " + args + " >'" + out +
                           "' 2>'" + err + "'");
    return ToolRun{status, file(".out"), file(".err")};
  }
  mode_t mode_of(const std::string &name) {
    struct stat st {};
    return stat(path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(KeldraKeysDeployment, ASealedFileKeyOpensTheKeyFileInEveryCommand) {
  seal_key_file();
  const std::string key = file_key_in("fk.cred");
  ASSERT_EQ(key.size(), 64u) << "a strong key, as a file-key file holds it";
  EXPECT_EQ(mode_of("fk.cred"), 0600u);
  EXPECT_TRUE(keyfile::open_container(file("keys.enc"), key));

  dir.write("add.sh",
            "#!/bin/sh\necho '9;" + hex_digits(64, 9) + "' >> \"$1\"\n", 0755);
  const std::string editor = "EDITOR='" + path("add.sh") + "' VISUAL=";
  const struct {
    std::string args, prefix;
  } commands[] = {
      {"check --filename keys.enc", ""},
      {"list --filename keys.enc", ""},
      {"add --filename keys.enc", ""},
      {"remove --filename keys.enc --id 5 --yes", ""},
      {"edit --filename keys.enc --yes", editor},
      {"restore --filename keys.enc --yes", ""},
      {"decrypt --in keys.enc --out back.txt", ""},
      {"diff keys.enc keys.enc", ""},
  };
  for (const auto &c : commands) {
    const ToolRun r =
        tool("--audit-log audit.log " + c.args + " --filekey-credential fk.cred",
             c.prefix, "< /dev/null");
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
  }
  EXPECT_EQ(tool("diff keys.txt back.txt").status, 0) << "the same keys";
  EXPECT_EQ(
      tool("check --filename keys.enc --filekey-credential -", "", "< fk.cred")
          .status,
      0)
      << "a credential on standard input";
  const ToolRun other = tool("check --filename keys.enc --filekey-credential "
                             "fk.cred --credential-name srv.filekey");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("'keldra.filekey'"), std::string::npos)
      << "the name sealed in it is checked, as systemd checks it: "
      << other.err;
  EXPECT_FALSE(on_disk(key)) << "the plain file key is on disk";

  // A new credential to a file is named; one to standard output is all
  // that goes there.
  const ToolRun named = tool("generate-filekey --credential-out fk2.cred");
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.err.find("sealed a new file key in 'fk2.cred' as the "
                           "credential keldra.filekey"),
            std::string::npos)
      << named.err;
  // systemd reads it, as root: no word of the server's user owning it.
  EXPECT_EQ(named.err.find("server's user"), std::string::npos) << named.err;
  const ToolRun piped = tool("generate-filekey --credential-out -");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.find("sealed a new file key"), std::string::npos)
      << piped.err;
  dir.write("piped.cred", piped.out);
  EXPECT_EQ(file_key_in("piped.cred").size(), 64u);
}

TEST_F(KeldraKeysDeployment, RekeyMakesTheNewFileKeyASealedCredential) {
  ASSERT_TRUE(
      make_key_files("the old file key, a plain file-key file", "--ids 1-3"));
  const ToolRun r = tool("rekey --filename keys.enc --filekey-file pass "
                         "--new-filekey-credential new.cred --yes");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of("new.cred"), 0600u);
  EXPECT_EQ(tool("check --filename keys.enc --filekey-file pass").status, 1);
  EXPECT_EQ(tool("check --filename keys.enc --filekey-credential new.cred")
                .status,
            0);

  // From one credential to the next; every version still opens with a file
  // key that is kept.
  ASSERT_EQ(tool("rekey --filename keys.enc --filekey-credential new.cred "
                 "--new-filekey-credential next.cred --yes")
                .status,
            0);
  const std::string next = file_key_in("next.cred"), used = file_key_in("new.cred");
  EXPECT_TRUE(keyfile::open_container(file("keys.enc"), next));
  EXPECT_TRUE(keyfile::open_container(file("keys.enc.~2~"), used));
  EXPECT_TRUE(keyfile::open_container(
      file("keys.enc.~1~"), "the old file key, a plain file-key file"));
  EXPECT_FALSE(on_disk(next));
  EXPECT_FALSE(on_disk(used));
  // A credential that exists is taken only when it can be vouched for.
  ASSERT_EQ(chmod(path("new.cred").c_str(), 0644), 0);
  const std::string before = file("keys.enc");
  const ToolRun shared = tool("rekey --filename keys.enc --filekey-credential "
                              "next.cred --new-filekey-credential new.cred "
                              "--yes");
  EXPECT_EQ(shared.status, 1);
  EXPECT_NE(shared.err.find("others can read"), std::string::npos)
      << shared.err;
  EXPECT_EQ(file("keys.enc"), before);
  // A credential store is no key file's folder: no lock file stays there.
  ASSERT_EQ(mkdir(path("store").c_str(), 0700), 0);
  ASSERT_EQ(tool("generate-filekey --credential-out store/spare.cred").status,
            0);
  ASSERT_EQ(tool("rekey --filename keys.enc --filekey-credential next.cred "
                 "--new-filekey-credential store/third.cred --yes")
                .status,
            0);
  EXPECT_EQ(kind_at("store/.keldra-keys.lock"), "nothing");
  ASSERT_EQ(tool("rekey --filename keys.enc --filekey-credential "
                 "store/third.cred --new-filekey-credential new2.cred --yes")
                .status,
            0);
  // A new credential on standard input is read from it, never made at a
  // name "-".
  const ToolRun piped = tool("rekey --filename keys.enc --filekey-credential "
                             "new2.cred --new-filekey-credential - --yes",
                             "", "< store/spare.cred");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(kind_at("-"), "nothing");
  EXPECT_TRUE(keyfile::open_container(file("keys.enc"),
                                      file_key_in("store/spare.cred")));
}

// What systemd-creds says though it succeeds (that the host key is not on
// encrypted media, say) is true and the operator's to weigh: each line of
// it is passed on whole, and a blank one is not.
TEST_F(KeldraKeysDeployment, WhatASucceedingSystemdCredsSaysIsPassedOn) {
  ASSERT_EQ(mkdir(path("warning").c_str(), 0755), 0);
  dir.write("warning/systemd-creds",
            "#!/bin/sh\ncat\nprintf 'host key not on encrypted media\\n\\n"
            "second line\\n' >&2\n",
            0755);
  const ToolRun r = tool("generate-filekey --credential-out fk.cred",
                         "PATH='" + path("warning") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string said = "keldra-keys: systemd-creds: host key not on "
                           "encrypted media\nkeldra-keys: systemd-creds: "
                           "second line\n";
  EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
}

// Without a systemd-creds that seals, nothing is written: no credential,
// and no plain file key in its stead.
TEST_F(KeldraKeysDeployment, NoCredentialAndNoPlainKeyWhenSealingFails) {
  ASSERT_TRUE(
      make_key_files("the old file key, a plain file-key file", "--ids 1-3"));
  ASSERT_EQ(mkdir(path("none").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("failing").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("lying").c_str(), 0755), 0);
  dir.write("failing/systemd-creds",
            "#!/bin/sh\nprintf 'Failed to set up TPM2 context\\r\\n' >&2\n"
            "exit 1\n",
            0755);
  // Says it sealed, but gives back what does not open to the key.
  dir.write("lying/systemd-creds", "#!/bin/sh\ncat >/dev/null\necho sealed\n",
            0755);
  // Fails with a status of its own, is ended by a signal, or gives more
  // than any credential holds.
  ASSERT_EQ(mkdir(path("exiting").c_str(), 0755), 0);
  dir.write("exiting/systemd-creds", "#!/bin/sh\ncat >/dev/null\nexit 3\n",
            0755);
  ASSERT_EQ(mkdir(path("killed").c_str(), 0755), 0);
  dir.write("killed/systemd-creds",
            "#!/bin/sh\ncat >/dev/null\nkill -KILL $$\n", 0755);
  // Two MiB is the most a credential holds: one byte more is refused as
  // too much, and exactly that much is taken (and opens to other bytes).
  ASSERT_EQ(mkdir(path("flooding").c_str(), 0755), 0);
  dir.write("flooding/systemd-creds",
            "#!/bin/sh\ncat >/dev/null\nhead -c 2097153 /dev/zero\n", 0755);
  ASSERT_EQ(mkdir(path("brimming").c_str(), 0755), 0);
  dir.write("brimming/systemd-creds",
            "#!/bin/sh\ncat >/dev/null\nhead -c 2097152 /dev/zero\n", 0755);
  // What it says on standard error is kept up to 64 KiB.
  ASSERT_EQ(mkdir(path("chatty").c_str(), 0755), 0);
  dir.write("chatty/systemd-creds",
            "#!/bin/sh\ncat >/dev/null\nhead -c 300000 /dev/zero | tr '\\0' "
            "e >&2\nexit 1\n",
            0755);
  // Never ends, and gives its streams to what it runs.
  ASSERT_EQ(mkdir(path("hanging").c_str(), 0755), 0);
  dir.write("hanging/systemd-creds", "#!/bin/sh\nexec sleep 100000\n", 0755);
  // Never ends, and never stops talking: the time limit holds however busy
  // its streams are.
  ASSERT_EQ(mkdir(path("babbling").c_str(), 0755), 0);
  dir.write("babbling/systemd-creds", "#!/bin/sh\ncat >/dev/null\nexec yes >&2\n",
            0755);
  const struct {
    const char *folder, *said;
  } cases[] = {
      {"none", "systemd-creds is not installed"},
      {"failing", "Failed to set up TPM2 context"},
      {"lying", "opens to other bytes"},
      {"exiting", "systemd-creds failed (exit 3)"},
      {"killed", "systemd-creds was ended by a signal"},
      {"flooding", "systemd-creds gave more than any credential holds"},
      {"brimming", "opens to other bytes"},
      {"chatty", "systemd-creds failed (exit 1): eeee"},
      {"hanging", "did not finish within 15 seconds, and was ended"},
      {"babbling", "did not finish within 15 seconds, and was ended"},
  };
  // A credential to open, which the program is to fail at.
  dir.write("any.cred", "sealed\n", 0600);
  const std::string keys = file("keys.enc");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string only = "PATH='" + path(c.folder) + "'";
    for (const std::string args :
         {"generate-filekey --credential-out fk.cred",
          "rekey --filename keys.enc --filekey-file pass "
          "--new-filekey-credential fk.cred --yes"}) {
      // The time limit is waited for once.
      const bool waits = c.folder == std::string("hanging") ||
                         c.folder == std::string("babbling");
      if (waits && args[0] == 'r')
        continue;
      // A tool that never stops waiting is stopped long after its own limit.
      const ToolRun r =
          tool(args, waits ? "timeout 100 env " + only : only);
      EXPECT_EQ(r.status, 1) << args;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err.substr(0, 500);
      EXPECT_LT(r.err.size(), 2u * 65536) << "all it said";
      // Its words, their line end dropped, in the one line that says why.
      if (c.folder == std::string("failing") && args[0] == 'g') {
        const std::string said = "keldra-keys: can't seal the file key: "
                                 "systemd-creds failed (exit 1): Failed to "
                                 "set up TPM2 context; nothing was written\n";
        EXPECT_EQ(r.err, said);
        // The same where the caller ignores SIGCHLD, which would have the
        // kernel take the helper's exit status away.
        EXPECT_EQ(tool(args, "env --ignore-signal=CHLD " + only).err, said);
      }
      if (c.folder == std::string("chatty")) {
        EXPECT_GE(r.err.size(), 65536u) << "less than 64 KiB of what it said";
      }
      EXPECT_NE(access(path("fk.cred").c_str(), F_OK), 0) << args;
    }
    // Opening one fails as sealing did, and for that reason.
    if (c.folder != std::string("hanging") &&
        c.folder != std::string("babbling") &&
        c.folder != std::string("lying") &&
        c.folder != std::string("brimming")) {
      const ToolRun r =
          tool("check --filename keys.enc --filekey-credential any.cred", only);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("can't open the credential 'any.cred': "),
                std::string::npos)
          << r.err.substr(0, 500);
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err.substr(0, 500);
      if (c.folder == std::string("failing")) {
        const ToolRun piped = tool(
            "check --filename keys.enc --filekey-credential -", only,
            "< any.cred");
        EXPECT_NE(piped.err.find("can't open the credential on standard "
                                 "input: systemd-creds failed"),
                  std::string::npos)
            << piped.err;
      }
    }
    EXPECT_EQ(file("keys.enc"), keys);
    EXPECT_EQ(run("ls -A '" + dir.path() + "' | grep -v -x -E "
                  "'pass|keys.txt|keys.enc|none|failing|lying|hanging|"
                  "exiting|killed|flooding|brimming|chatty|babbling|any.cred|"
                  "host.secret|\\.keldra-keys.lock'"),
              1)
        << "a file was left";
  }
}

// systemd-creds runs while the tool holds its folders and their locks: it
// gets none of them, only its three streams, and of the environment only
// what it needs.
TEST_F(KeldraKeysDeployment, SystemdCredsInheritsOnlyItsStreams) {
  ASSERT_TRUE(
      make_key_files("the old file key, a plain file-key file", "--ids 1-3"));
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  dir.write("bin/systemd-creds",
            "#!/bin/sh\nls -l /proc/$$/fd/ >> '" + path("fds") +
                "'\nenv >> '" + path("env") +
                "'\nexec \"$(PATH=/usr/bin:/bin command -v systemd-creds)\" "
                "\"$@\"\n",
            0755);
  const ToolRun r = tool("rekey --filename keys.enc --filekey-file pass "
                         "--new-filekey-credential new.cred --yes",
                         "KELDRA_TEST_LEAK=1 PATH='" + path("bin") +
                             ":'\"$PATH\"");
  ASSERT_EQ(r.status, 0) << r.err;
  // And where it opens the file key of a key file already read, from a
  // path and from standard input, which the tool holds in memory.
  for (const std::string from : {"keys.enc", "-"}) {
    const ToolRun checked =
        tool("check --filename " + from + " --filekey-credential new.cred",
             "PATH='" + path("bin") + ":'\"$PATH\"", "< keys.enc");
    ASSERT_EQ(checked.status, 0) << checked.err;
  }
  EXPECT_EQ(file("env").find("KELDRA_TEST_LEAK"), std::string::npos)
      << file("env");
  EXPECT_NE(file("env").find("\nPATH=/usr/local/sbin:"), std::string::npos)
      << file("env");
  // Each listing: the shell's descriptors, which are the pipes of its three
  // streams (one of them kept aside while its own output goes to the
  // listing), and its script. No folder, lock, key file or memory file of
  // the tool's.
  std::istringstream lines(file("fds"));
  int listings = 0;
  for (std::string line; std::getline(lines, line);) {
    listings += line.rfind("total", 0) == 0 ? 1 : 0;
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos)
      continue;
    const std::string to = line.substr(arrow + 4);
    EXPECT_TRUE(to.rfind("pipe:[", 0) == 0 || to == path("fds") ||
                to == path("bin/systemd-creds"))
        << line;
  }
  EXPECT_EQ(listings, 4) << "it seals the key, opens it again, and opens it "
                            "for each check";
}

// A systemd-creds that another user could have put in the way, through
// the working folder or a folder of theirs in PATH, is never run as root.
TEST_F(KeldraKeysDeployment, NoProgramAnotherUserCouldPlaceIsRun) {
  KELDRA_NEED_USERS(srv, mal);
  (void)mal;
  ASSERT_EQ(mkdir(path("s").c_str(), 0755), 0);
  dir.write("s/systemd-creds",
            "#!/bin/sh\ntouch '" + path("ran") + "'\nexit 1\n", 0755);
  run("chown -R " + std::to_string(srv.uid) + " '" + path("s") + "'");
  const struct {
    const char *what;
    std::string path;
    int status;
    std::string said;
  } cases[] = {
      {"the working folder", ":\"$PATH\"", 0, ""},
      {"srv's folder", "'" + path("s") + ":'\"$PATH\"", 1,
       "belongs to " + srv.name},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path("fk.cred").c_str());
    const ToolRun r = run_in(
        "s", "generate-filekey --credential-out '" + path("fk.cred") + "'",
        "PATH=" + c.path);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(kind_at("ran"), "nothing") << "srv's program ran as root";
  }
}

TEST_F(KeldraKeysDeployment, TheDropInLoadsTheCredentialAndChecksFirst) {
  seal_key_file();
  const std::string keys = path("keys.enc"), credential = path("fk.cred");
  const std::string args = "systemd-unit --unit srv --filename '" + keys +
                           "' --filekey-credential '" + credential + "'";
  ASSERT_EQ(mkdir(path("units").c_str(), 0755), 0);
  dir.write("units/srv.service",
            "[Unit]\nDescription=A server\n[Service]\nExecStart=/bin/true\n",
            0644);
  const ToolRun made = tool(args + " --out units");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, SETTING);
  const std::string drop_in = file("units/srv.service.d/keldra.conf");
  EXPECT_EQ(mode_of("units/srv.service.d/keldra.conf"), 0644u);
  EXPECT_NE(drop_in.find("\nLoadCredentialEncrypted=keldra.filekey:" +
                         credential + "\n"),
            std::string::npos)
      << drop_in;

  // systemd takes the unit with it, offline, and says nothing against it.
  const std::string said = path("verify.out");
  EXPECT_EQ(run("SYSTEMD_UNIT_PATH='" + path("units") +
                "': systemd-analyze verify '" + path("units/srv.service") +
                "' > '" + said + "' 2>&1"),
            0)
      << file("verify.out");
  EXPECT_EQ(file("verify.out"), "");

  // The pre-start check, run as systemd runs it: as the server's user, with
  // the credential opened into its credentials folder. There systemd sets
  // the owner and mode, which the check does not warn of.
  const std::string as_user = unprivileged();
  if (as_user.empty())
    GTEST_SKIP() << "the build tree is out of an unprivileged user's reach";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(drop_in, m,
                                std::regex("\nExecStartPre=([^\n]*)\n")));
  const std::string pre_start = m[1];
  const std::string folder = path("credentials");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  dir.write("credentials/keldra.filekey", unsealed(file("fk.cred")), 0444);
  // The key file is the server's user's: nobody's where the tests run as
  // root, else already the tests' own user's.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(keys.c_str(), 65534, 65534), 0);
  }
  auto start = [&](const std::string &env) {
    dir.write("pre-start.sh", pre_start + "\n", 0644);
    return run("cd / && " + env + " " + as_user + " sh '" +
               path("pre-start.sh") + "' > '" + said + "' 2>&1");
  };
  EXPECT_EQ(start("CREDENTIALS_DIRECTORY='" + folder + "'"), 0)
      << file("verify.out");
  // Elsewhere there is no such credential: a path that names nothing.
  EXPECT_EQ(start("CREDENTIALS_DIRECTORY=/run/other"), 2)
      << "the folder would not be systemd's";
  unlink(path("credentials/keldra.filekey").c_str());
  dir.write("credentials/keldra.filekey", "not the file key\n", 0444);
  EXPECT_EQ(start("CREDENTIALS_DIRECTORY='" + folder + "'"), 1);
  EXPECT_NE(file("verify.out").find("[ERROR]"), std::string::npos)
      << "the plugin's report, for the journal: " << file("verify.out");
}

TEST_F(KeldraKeysDeployment, ADropInIsWrittenOnlyWhereItWouldWork) {
  seal_key_file();
  ASSERT_EQ(tool("generate-filekey --credential-out other.cred").status, 0);
  ASSERT_EQ(mkdir(path("units").c_str(), 0755), 0);
  const std::string keys = path("keys.enc"), credential = path("fk.cred");
  const auto unit = [&](const std::string &name, const std::string &file,
                        const std::string &cred,
                        const std::string &out = " --out units") {
    return "systemd-unit --unit '" + name + "' --filename '" + file +
           "' --filekey-credential '" + cred + "'" + out;
  };
  // systemd-analyze that finds fault with what it is given.
  ASSERT_EQ(mkdir(path("picky").c_str(), 0755), 0);
  dir.write("picky/systemd-analyze",
            "#!/bin/sh\necho \"$2: Unknown key name, ignoring.\" >&2\n", 0755);
  // A copy of the tool at a path that a unit cannot name as it is.
  ASSERT_EQ(mkdir(path("we$ird").c_str(), 0755), 0);
  ASSERT_EQ(run("cp '" + std::string(KELDRA_TOOL_PATH) + "' '" +
                path("we$ird/keldra-keys") + "'"),
            0);
  const std::string plugin =
      std::string(" --plugin '") + KELDRA_PLUGIN_PATH + "'";
  const struct {
    std::string args;
    int status;
    std::string said;
    std::string prefix = "";
  } refusals[] = {
      {unit("srv@.service", keys, credential), 2, "a template"},
      {unit("srv.socket", keys, credential), 2, "is no service"},
      {unit("srv", "keys.enc", credential), 2, "not absolute"},
      {unit("srv", keys, path("other.cred")), 1, "would refuse"},
      {unit("srv", keys, credential) + " --credential-name 'a:b'", 2,
       "no credential name"},
      {unit("srv", keys, credential) + " --credential-name .", 2,
       "no credential name"},
      {unit("srv", keys, credential) + " --credential-name ..", 2,
       "no credential name"},
      {unit("srv", keys, credential) + " --credential-name a/b", 2,
       "no credential name"},
      {unit("srv", keys, credential) + " --credential-name ''", 2,
       "no credential name"},
      {unit("srv@a@b", keys, credential), 2, "no unit name systemd takes"},
      {unit("srv/x", keys, credential), 2, "no unit name systemd takes"},
      // What systemd would read otherwise: a line continued, a credential
      // ignored, a variable, a broken line.
      {unit("srv", keys, credential + "\\"), 2, "would read otherwise"},
      {unit("srv", keys, path("units/../fk.cred")), 2, "\"..\""},
      {unit("srv", path("we$ird/keys.enc"), credential), 2,
       "would read otherwise"},
      {unit("srv", keys + "\n", credential), 2, "no text"},
      // a line feed that would start a directive of its own
      {unit("srv", keys, credential + "\nExecStartPre=/bin/false"), 2,
       "no text"},
      {unit("srv", keys, credential) + " --plugin '" + KELDRA_PLUGIN_PATH +
           "\n[Service]'",
       2, "no text"},
      {unit("srv", keys, credential) + " --plugin 'keldra.so'", 2,
       "the plugin 'keldra.so' is not absolute"},
      // no plugin there to check the key file with
      {unit("srv", keys, credential) + " --plugin '" + path("none.so") + "'",
       1, "there is no plugin at '" + path("none.so") +
              "', which --plugin names; nothing was written\n"},
      {unit("srv", keys, credential) + plugin, 1, "the path of this keldra-keys",
       "exec '" + path("we$ird/keldra-keys") + "' \"$0\" \"$@\"; "},
      {unit("srv", keys, credential), 1,
       "systemd would not read the drop-in as it is written",
       "PATH='" + path("picky") + ":'\"$PATH\""},
  };
  for (const auto &r : refusals) {
    SCOPED_TRACE(r.args);
    const ToolRun out =
        r.prefix.rfind("exec", 0) == 0
            ? ToolRun{run("cd '" + dir.path() + "' && '" +
                          path("we$ird/keldra-keys") + "' " + r.args +
                          " > .out 2> .err"),
                      file(".out"), file(".err")}
            : tool(r.args, r.prefix);
    EXPECT_EQ(out.status, r.status) << out.err;
    EXPECT_NE(out.err.find(r.said), std::string::npos) << out.err;
    EXPECT_NE(access(path("units/srv.service.d").c_str(), F_OK), 0)
        << "something written";
  }

  // systemd-analyze reads the drop-in in a private folder of its own, which
  // is gone once it has had its say.
  ASSERT_EQ(mkdir(path("recording").c_str(), 0755), 0);
  dir.write("recording/systemd-analyze",
            "#!/bin/sh\necho \"$2\" > '" + path("verified") + "'\ncat "
            "\"$2.d/keldra.conf\" > '" + path("verified.conf") + "'\n"
            "echo \"$SYSTEMD_UNIT_PATH\" > '" + path("verified.path") +
                "'\ncat \"$2\" > '" + path("verified.unit") + "'\n",
            0755);
  // Earlier on the path, a file of the name that is not executable and a
  // folder of the name are passed over.
  ASSERT_EQ(mkdir(path("unrunnable").c_str(), 0755), 0);
  dir.write("unrunnable/systemd-analyze", "#!/bin/sh\nexit 0\n", 0644);
  ASSERT_EQ(mkdir(path("folders").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("folders/systemd-analyze").c_str(), 0755), 0);
  for (const char *out : {"", " --out units"}) {
    SCOPED_TRACE(out);
    unlink(path("verified").c_str());
    const ToolRun verified = tool(
        unit("srv", keys, credential, out),
        "PATH='" + path("unrunnable") + ":" + path("folders") + ":" +
            path("recording") + ":'\"$PATH\"");
    ASSERT_EQ(verified.status, 0) << verified.err;
    const std::string seen = file("verified");
    EXPECT_EQ(seen.rfind("/tmp/keldra-unit-", 0), 0u) << seen;
    EXPECT_EQ(seen.substr(seen.rfind('/')), "/srv.service\n") << seen;
    const std::string folder = seen.substr(0, seen.rfind('/'));
    struct stat st {};
    EXPECT_NE(lstat(folder.c_str(), &st), 0) << folder << " was left";
    // What it verified is the drop-in as written, found where systemd
    // finds units.
    EXPECT_EQ(file("verified.conf"),
              *out ? file("units/srv.service.d/keldra.conf") : verified.out);
    EXPECT_EQ(file("verified.path"), folder + ":\n");
    // beside a unit of the name that runs this very program
    const std::string beside = file("verified.unit");
    EXPECT_EQ(beside.rfind("[Service]\nExecStart=", 0), 0u) << beside;
    EXPECT_NE(beside.find("keldra-keys"), std::string::npos) << beside;
    const std::string end = " --version\n";
    EXPECT_EQ(beside.size() - end.size(), beside.rfind(end)) << beside;
    EXPECT_EQ(std::count(beside.begin(), beside.end(), '\n'), 2) << beside;
  }
  run("rm -rf '" + path("units") + "/srv.service.d'");

  // Of what systemd-analyze says, the lines about the unit or its drop-in
  // are reasons, each kept, and the rest (other units') are not.
  for (const auto &[says, refused] :
       std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"keldra.conf:3: bad", "keldra.conf:3: bad"},
           {"srv.service: one\nsrv.service: two",
            "srv.service: one; srv.service: two"}}) {
    SCOPED_TRACE(says);
    run("rm -rf '" + path("talkative") + "'");
    ASSERT_EQ(mkdir(path("talkative").c_str(), 0755), 0);
    dir.write("talkative/systemd-analyze",
              "#!/bin/sh\necho 'other.service: ignored'\nprintf '" + says +
                  "' >&2\n",
              0755);
    const ToolRun r = tool(unit("srv", keys, credential, ""),
                           "PATH='" + path("talkative") + ":'\"$PATH\"");
    EXPECT_EQ(r.status, refused.empty() ? 0 : 1) << r.err;
    if (!refused.empty()) {
      EXPECT_EQ(r.err, "keldra-keys: systemd would not read the drop-in as "
                       "it is written (" + refused + "); nothing was "
                       "written\n");
      EXPECT_EQ(r.out, "");
    }
  }

  // To standard output, the setting on standard error.
  const ToolRun printed = tool(unit("srv", keys, credential, ""));
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out.rfind("# Written by keldra-keys", 0), 0u);
  EXPECT_NE(printed.err.find(std::string(SETTING, sizeof SETTING - 2)),
            std::string::npos);

  // The pre-start check is the server's own load, strict, with the plugin
  // and the algorithm the drop-in was made for.
  const auto pre_start = [](const std::string &drop_in) {
    std::smatch m;
    return std::regex_search(drop_in, m,
                             std::regex("\nExecStartPre=([^\n]*)\n"))
               ? " " + m[1].str() + " "
               : std::string();
  };
  const std::string plain_check = pre_start(printed.out);
  EXPECT_NE(plain_check.find(" check --strict "), std::string::npos)
      << plain_check;
  EXPECT_EQ(plain_check.find("--algorithm"), std::string::npos) << plain_check;
  EXPECT_EQ(plain_check.find("--plugin"), std::string::npos) << plain_check;
  const ToolRun tuned =
      tool(unit("srv", keys, credential, "") + plugin + " --algorithm aes_ctr");
  ASSERT_EQ(tuned.status, 0) << tuned.err;
  const std::string tuned_check = pre_start(tuned.out);
  EXPECT_NE(tuned_check.find(" check --strict "), std::string::npos)
      << tuned_check;
  EXPECT_NE(tuned_check.find(" --algorithm aes_ctr "), std::string::npos)
      << tuned_check;
  EXPECT_NE(tuned_check.find(std::string(" --plugin ") + KELDRA_PLUGIN_PATH +
                             " "),
            std::string::npos)
      << tuned_check;

  // Blanks and % in the paths, each written so that systemd reads the path
  // back: quoted in the Exec line, % doubled there and in the setting.
  ASSERT_EQ(mkdir(path("my 100%").c_str(), 0700), 0);
  ASSERT_EQ(run("cp '" + keys + "' '" + credential + "' '" + path("my 100%") +
                "/'"),
            0);
  const ToolRun odd = tool(unit("srv", path("my 100%/keys.enc"),
                                path("my 100%/fk.cred"), ""));
  ASSERT_EQ(odd.status, 0) << odd.err;
  EXPECT_NE(odd.out.find("\nLoadCredentialEncrypted=keldra.filekey:" +
                         dir.path() + "/my 100%%/fk.cred\n"),
            std::string::npos)
      << odd.out;
  EXPECT_NE(pre_start(odd.out).find(" --filename \"" + dir.path() +
                                    "/my 100%%/keys.enc\" "),
            std::string::npos)
      << odd.out;

  // A path systemd would ignore as it is given is written as it reads it.
  ASSERT_EQ(tool(unit("srv", keys, dir.path() + "//./fk.cred", "")).out,
            tool(unit("srv", keys, credential, "")).out);

  // One that says otherwise is kept, unless --force.
  // (The folder as the usual umask leaves it, whatever the tests' own.)
  const ToolRun wrote = tool(unit("srv", keys, credential), "umask 022 &&");
  ASSERT_EQ(wrote.status, 0);
  EXPECT_NE(wrote.err.find("keldra-keys: wrote "
                           "'units/srv.service.d/keldra.conf'; then: systemctl "
                           "daemon-reload, and restart srv.service once the "
                           "server's filekey setting is as below\n"),
            std::string::npos)
      << wrote.err;
  EXPECT_EQ(mode_of("units/srv.service.d"), 0755u) << "systemd's to read";
  EXPECT_EQ(kind_at("units/srv.service.d/.keldra-keys.lock"), "nothing")
      << "no lock file left in the drop-in folder";
  const ToolRun same = tool(unit("srv", keys, credential));
  EXPECT_EQ(same.status, 0);
  EXPECT_NE(same.err.find("keldra-keys: 'units/srv.service.d/keldra.conf' is "
                          "as it would be written; unchanged\n"),
            std::string::npos)
      << same.err;
  ASSERT_EQ(tool("rekey --filename keys.enc --filekey-credential fk.cred "
                 "--new-filekey-credential other2.cred --yes")
                .status,
            0);
  const std::string moved = unit("srv", keys, path("other2.cred"));
  const ToolRun kept = tool(moved);
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find("keldra-keys: 'units/srv.service.d/keldra.conf' "
                          "exists and says otherwise; it is kept (--force "
                          "replaces it)\n"),
            std::string::npos)
      << kept.err;
  // Whatever mode and owner stood there, the new drop-in is root's, for
  // root alone to change.
  const std::string drop_in = path("units/srv.service.d/keldra.conf");
  ASSERT_EQ(chmod(drop_in.c_str(), 0666), 0);
  ASSERT_EQ(chown(drop_in.c_str(), 65534, 65534), 0);
  EXPECT_EQ(tool(moved + " --force").status, 0);
  struct stat st {};
  ASSERT_EQ(stat(drop_in.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(file("units/srv.service.d/keldra.conf").find("other2.cred"),
            std::string::npos);
}

class KeldraKeysMetrics : public KeldraKeysDeployment {
protected:
  // What the node exporter serves from the textfile folder alone.
  std::string scraped(const std::string &textfiles) {
    if (run("command -v prometheus-node-exporter >/dev/null") != 0) {
      ADD_FAILURE() << "prometheus-node-exporter is not installed "
                       "(scripts/setup installs it)";
      return "";
    }
    // The scrape goes to the loopback alone, whatever proxy the
    // environment names (a builder names a closed one to keep the network
    // out); it is tried until the exporter listens, or has ended.
    dir.write("scrape.py", R"(
import socket, subprocess, sys, tempfile, time, urllib.request
s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]
s.close()
said = tempfile.TemporaryFile()
exporter = subprocess.Popen(
    ['prometheus-node-exporter', '--collector.disable-defaults',
     '--collector.textfile', '--collector.textfile.directory=' + sys.argv[1],
     '--web.listen-address=127.0.0.1:%d' % port],
    stdout=subprocess.DEVNULL, stderr=said)
direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
deadline = time.monotonic() + 120
try:
    while True:
        try:
            with direct.open('http://127.0.0.1:%d/metrics' % port,
                             timeout=60) as r:
                sys.stdout.write(r.read().decode())
                break
        except OSError as e:
            if exporter.poll() is not None:
                said.seek(0)
                sys.exit('the exporter ended: ' + said.read().decode())
            if time.monotonic() > deadline:
                sys.exit('the exporter never answered: %s' % e)
            time.sleep(0.02)
finally:
    exporter.kill()
    exporter.wait()
)");
    const std::string out = path("scraped");
    run("python3 '" + path("scrape.py") + "' '" + textfiles + "' > '" + out +
        "' 2>&1");
    return file("scraped");
  }
};

TEST_F(KeldraKeysMetrics, TheNodeExporterReadsWhatCheckFound) {
  seal_key_file();
  ASSERT_EQ(tool("add --filename keys.enc --filekey-credential fk.cred").status,
            0);
  ASSERT_EQ(run("cp '" + path("keys.enc") + "' '" + path("we\"ird\\name.enc") +
                "'"),
            0);
  dir.write("bad.enc", "Salted__ and nothing after\n");
  ASSERT_EQ(mkdir(path("textfile").c_str(), 0755), 0);
  const std::string key = " --filekey-credential fk.cred --metrics textfile/";
  ASSERT_EQ(tool("check --filename keys.enc" + key + "keldra.prom").status, 0);
  ASSERT_EQ(
      tool("check --filename 'we\"ird\\name.enc'" + key + "weird.prom").status,
      0);
  // A byte that is no UTF-8, and the text of its escape: two series.
  for (const char *twin : {"keys\x80.enc", "keys\\x80.enc"}) {
    ASSERT_EQ(run("cp '" + path("keys.enc") + "' '" + path(twin) + "'"), 0);
    ASSERT_EQ(tool("check --filename '" + std::string(twin) + "'" + key +
                   (twin[4] == '\\' ? "text.prom" : "byte.prom"))
                  .status,
              0);
  }
  EXPECT_EQ(tool("check --filename bad.enc" + key + "bad.prom").status, 1)
      << "the check's own status";
  EXPECT_EQ(mode_of("textfile/keldra.prom"), 0644u)
      << "the exporter runs as a user of its own";

  const std::string metrics = file("textfile/keldra.prom");
  const std::string label = "{file=\"" + path("keys.enc") + "\"}";
  for (const std::string &sample :
       {"keldra_check_success" + label + " 1", "keldra_keys" + label + " 5",
        "keldra_backups" + label + " 1", "keldra_backups_loading" + label + " 1",
        std::string("# TYPE keldra_newest_key_age_seconds gauge")})
    EXPECT_NE(metrics.find(sample + "\n"), std::string::npos)
        << sample << " in:\n" << metrics;
  EXPECT_TRUE(std::regex_search(
      metrics, std::regex("\nkeldra_check_timestamp_seconds\\{[^}]*\\} "
                          "1[0-9]{9}\n")));
  // Never a key, nor the file key.
  std::smatch m;
  std::string text = file("keys.txt");
  for (std::regex hex("[0-9a-f]{32,}"); std::regex_search(text, m, hex);
       text = m.suffix())
    EXPECT_EQ(metrics.find(m[0].str()), std::string::npos);
  EXPECT_EQ(metrics.find(file_key_in("fk.cred")), std::string::npos);

  const std::string served = scraped(path("textfile"));
  EXPECT_NE(served.find("\nnode_textfile_scrape_error 0\n"), std::string::npos)
      << served;
  for (const std::string &sample :
       {"keldra_check_success" + label + " 1",
        "keldra_check_success{file=\"" +
            path("we\\\"ird\\\\\\\\name.enc") + "\"} 1",
        "keldra_check_success{file=\"" + path("keys\\\\x80.enc") + "\"} 1",
        "keldra_check_success{file=\"" + path("keys\\\\\\\\x80.enc") +
            "\"} 1",
        "keldra_check_success{file=\"" + path("bad.enc") + "\"} 0",
        "keldra_keys" + label + " 5"})
    EXPECT_NE(served.find("\n" + sample + "\n"), std::string::npos)
        << sample << " in:\n" << served;
  EXPECT_EQ(served.find("keldra_keys{file=\"" + path("bad.enc")),
            std::string::npos)
      << "no figure check could not learn";
  if (run("command -v promtool >/dev/null") == 0) {
    EXPECT_EQ(run("promtool check metrics < '" + path("textfile/keldra.prom") +
                  "' >/dev/null 2>&1"),
              0);
  }
}

// The file appears whole, by a rename: the exporter never reads half of
// one, nor through a link that another user put at its name.
TEST_F(KeldraKeysMetrics, TheMetricsFileIsReplacedInOneRename) {
  if (const std::string why = strace_blind(); !why.empty())
    GTEST_SKIP() << why;
  seal_key_file();
  ASSERT_EQ(mkdir(path("textfile").c_str(), 0755), 0);
  const std::string check =
      "check --filename keys.enc --filekey-credential fk.cred --metrics ";
  ASSERT_EQ(tool(check + "textfile/keldra.prom").status, 0);
  EXPECT_EQ(kind_at("textfile/.keldra-keys.lock"), "nothing")
      << "no lock file left in the exporter's folder";
  // Whatever mode and owner the old file had, the new one is the person's
  // own, 0644.
  ASSERT_EQ(chmod(path("textfile/keldra.prom").c_str(), 0666), 0);
  ASSERT_EQ(chown(path("textfile/keldra.prom").c_str(), 65534, 65534), 0);
  const std::string log = path("calls");
  ASSERT_EQ(tool(check + "textfile/keldra.prom",
                 std::string(STRACE) + " -o '" + log +
                     "' -e trace=openat,open,creat,truncate")
                .status,
            0);
  EXPECT_FALSE(std::regex_search(
      file("calls"),
      std::regex("keldra\\.prom\", [^)]*(O_WRONLY|O_RDWR|O_TRUNC)")))
      << file("calls");
  EXPECT_EQ(mode_of("textfile/keldra.prom"), 0644u);
  struct stat st {};
  ASSERT_EQ(stat(path("textfile/keldra.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());

  // A figure not learnt is left out: with the folder unlisted, the
  // backups.
  if (strace_missing().empty()) {
    EXPECT_EQ(tool(check + "textfile/keldra.prom",
                   std::string(STRACE) + " -o /dev/null -e trace=getdents64 "
                                         "-e inject=getdents64:error=EIO")
                  .status,
              0);
    EXPECT_NE(file("textfile/keldra.prom").find("keldra_keys{"),
              std::string::npos);
    EXPECT_EQ(file("textfile/keldra.prom").find("keldra_backups"),
              std::string::npos)
        << file("textfile/keldra.prom");
  }

  // The exporter's folder is another user's, who links a name in it to a
  // file of root's.
  if (geteuid() != 0)
    GTEST_SKIP() << "giving the folder to another user needs root";
  dir.write("elsewhere", "kept\n");
  const std::string link = path("textfile/link.prom");
  ASSERT_EQ(symlink(path("elsewhere").c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(path("textfile").c_str(), 65534, 65534), 0);
  EXPECT_EQ(tool(check + "textfile/link.prom").status, 1);
  EXPECT_EQ(file("elsewhere"), "kept\n");
}

} // namespace
} // namespace keldra_test
