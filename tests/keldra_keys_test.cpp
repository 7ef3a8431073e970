// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// keldra-keys end to end: the built tool run as a person runs it.
#include "tests/support/tool_runner.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keyfile/container.h"

namespace keldra_test {
namespace {

// Runs the built keldra-keys program as a child process on files in a test folder and judges it
// from outside: by its exit status, its two output streams and the files it leaves. Across the
// tests status 0 means done, 1 a refusal or failure and 2 a usage error. Most tests write or
// generate a key file, run one command and compare what was said and written, often byte for byte.
// Those about locks, signals and prompts start the tool in the background or at a terminal and
// step it through a fixed order of events. gtest builds a new fixture object for each test, so
// each test makes the files it needs.
class KeldraKeys : public ToolTest {};

// Walks the normal path in order: generate writes the text that encrypt seals, and check opens
// that under the generated file key. The id list 1-12,20 gives 12 + 1 = 13 keys, with a gap, so
// the summary must show a run and a single id.
TEST_F(KeldraKeys, GenerateEncryptCheck) {
  ASSERT_EQ(tool("generate --ids 1-12,20 --bits 192 --out keys.txt").status, 0);
  ASSERT_EQ(tool("generate-filekey --out filekey").status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/keys.txt").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves the permission bits alone for the
  // comparison with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file("filekey").size(), 65u);

  ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc --filekey FILE:filekey")
                .status,
            0);
  EXPECT_TRUE(keyfile::is_container(file("keys.enc")));
  const ToolRun checked =
      tool("check --filename keys.enc --filekey FILE:filekey --plugin " +
           std::string(KELDRA_PLUGIN_PATH));
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_NE(checked.out.find("accepted: 13 keys"), std::string::npos);
  EXPECT_NE(checked.out.find("ids: 1-12, 20"), std::string::npos);
  EXPECT_NE(checked.out.find("lengths: 192 bits"), std::string::npos);
  EXPECT_NE(checked.out.find("system key (id 1): present"), std::string::npos);
  // An empty error stream rules out every warning at once, not just one about the mode.
  EXPECT_EQ(checked.err, "") << "no warnings for files of mode 0600";
  // No key leaves the tool but into the key file.
  const std::string keys = file("keys.txt");
  // The search starts from a line end so that the "1;" inside "11;" cannot match; adding 3 steps
  // over the line end, the digit and the semicolon. A 192-bit key is 192 / 4 = 48 hex digits.
  const std::string first_key = keys.substr(keys.find("\n1;") + 3, 48);
  // Looking for the first 16 digits, not all 48, also catches output that shows just the start of
  // the key.
  EXPECT_EQ(checked.out.find(first_key.substr(0, 16)), std::string::npos);
}

// A refused file still gets its warnings: the bad key and the open mode are both reported on the
// error stream, while the verdict goes to the output stream.
TEST_F(KeldraKeys, CheckShowsTheReportAndRefuses) {
  // The second key has 30 digits, which is not a length the server takes. "2;" and 30 digits fill
  // columns 1 to 32, so the report points at column 33, just past the last digit.
  dir.write("keys.txt", "1;" + hex_digits(32) + "\n2;" + hex_digits(30) + "\n",
            0644);
  const ToolRun r = tool("check --filename keys.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[ERROR] Invalid key at keys.txt line 2, column 33"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("can be read by others (mode 0644)"), std::string::npos);
  EXPECT_NE(r.out.find("refused"), std::string::npos);
}

// Status 2 is kept apart from status 1 so that a script can tell a wrong command line from a
// refused file. The wrong values tried are id 0, below the first id, and a length of 100 bits.
TEST_F(KeldraKeys, UsageErrorsAndHelp) {
  EXPECT_EQ(tool("").status, 2);
  EXPECT_EQ(tool("check").status, 2);
  EXPECT_EQ(tool("generate --ids 0-3").status, 2);
  EXPECT_EQ(tool("generate --ids 1 --bits 100").status, 2);
  EXPECT_EQ(tool("frobnicate").status, 2);
  // Help must come on the output stream with status 0, even though commands such as check end with
  // status 2 when run without their options.
  for (const char *command :
       {"check", "list", "generate", "generate-filekey", "encrypt", "decrypt",
        "add"}) {
    const ToolRun r = tool(std::string(command) + " --help");
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << command;
  }
}

// Checks the file format against the openssl program in both directions, so a change to the
// cipher, the digest or the salt header that the tool alone could still read back would fail here.
TEST_F(KeldraKeys, OpensslReadsWhatItWritesAndTheOtherWay) {
  const std::string text = "1;" + hex_digits(64, 3) + "\n";
  dir.write("keys.txt", text);
  dir.write("pass", "a strong enough file key\n");
  ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc --filekey FILE:pass")
                .status,
            0);
  // The options spell out what a reader of these files must use: AES-256-CBC with the key derived
  // by SHA-1. Newer openssl releases default to another digest, so leaving out -md sha1 would
  // derive a different key.
  ASSERT_EQ(run("cd '" + dir.path() +
                "' && openssl enc -d -aes-256-cbc -md sha1 -pass file:pass "
                "-in keys.enc -out back.txt 2>/dev/null"),
            0);
  EXPECT_EQ(file("back.txt"), text);

  // The file key is given here without the line end that the file "pass" has. The decrypt below
  // therefore succeeds only if the tool leaves that line end out of the key.
  openssl_encrypt(dir.path() + "/keys.txt", dir.path() + "/theirs.enc",
                  "a strong enough file key");
  ASSERT_EQ(tool("decrypt --in theirs.enc --out mine.txt --filekey FILE:pass")
                .status,
            0);
  EXPECT_EQ(file("mine.txt"), text);
  // In CBC a wrong key gives valid padding by chance about once in 256 times. The status is 1
  // either way, because a decrypted text that is no key file is refused as well, so this check
  // does not depend on luck.
  EXPECT_EQ(tool("decrypt --in theirs.enc --out no.txt --filekey wrong").status,
            1);
}

// Two outcomes are held apart: a text the server would refuse stops encrypt with status 1, while a
// short file key draws a warning and the file is written with status 0.
TEST_F(KeldraKeys, EncryptRefusesABrokenTextAndWarnsOfAShortKey) {
  // The one key has id 2. The line itself is well formed, so the refusal can come only from the
  // missing system key, id 1.
  dir.write("bad.txt", "2;" + hex_digits(32) + "\n");
  const ToolRun bad = tool("encrypt --in bad.txt --out bad.enc --filekey "
                       "a-long-enough-file-key");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("System key id 1 is missing"), std::string::npos);
  EXPECT_EQ(file("bad.enc"), "");

  dir.write("good.txt", "1;" + hex_digits(32) + "\n");
  const ToolRun weak = tool("encrypt --in good.txt --out good.enc --filekey short");
  EXPECT_EQ(weak.status, 0);
  EXPECT_NE(weak.err.find("the file key is 5 bytes"), std::string::npos);

  // Each refusal of encrypt and decrypt, whole, with the server's report.
  dir.write("pass", "a file key strong enough for the tests\n");
  dir.write("empty.txt", "");
  const unsigned char salt[keyfile::SALT_LENGTH] = {7};
  // Sealed through the library and not with the tool, because encrypt refuses bad.txt. This is how
  // the decrypt case below gets a container that opens properly but holds a text the server would
  // refuse. The fixed salt makes the container the same in each run.
  dir.write("sealed-bad.enc",
            keyfile::seal_container(file("bad.txt"),
                                    "a file key strong enough for the tests",
                                    salt));
  const std::string missing =
      "[ERROR] System key id 1 is missing at bad.txt line 1, column 1\n";
  struct Case {
    std::string command, err;
  };
  for (const Case &c : {
           Case{"encrypt --in bad.txt --out new.enc --filekey-file pass",
                missing + "keldra-keys: 'bad.txt' is not a key file the "
                          "server accepts; nothing was written\n"},
           Case{"encrypt --in empty.txt --out new.enc --filekey-file pass",
                "keldra-keys: 'empty.txt' is empty: there is no key file in "
                "it; nothing was written\n"},
           Case{"decrypt --in sealed-bad.enc --out new.enc --filekey-file "
                "pass",
                "[ERROR] System key id 1 is missing at sealed-bad.enc line 1, "
                "column 1\nkeldra-keys: the decrypted text is not a key file "
                "the server accepts; nothing was written\n"},
       }) {
    SCOPED_TRACE(c.command);
    // Input comes from /dev/null so that a case that wrongly asked something could not wait for a
    // person to answer.
    const ToolRun r = tool(c.command, "", "< /dev/null");
    EXPECT_EQ(r.status, 1);
    // The whole stream is compared, so an extra warning fails the case too. The file key is 38
    // bytes, above the 20 under which the tool warns, so no warning of a short key belongs in the
    // expected text.
    EXPECT_EQ(r.err, c.err);
    // Asks what stands at the name and not what can be read from it, so an empty new.enc left
    // behind would fail as well. The three cases share this output name, which works because none
    // of them may create it.
    EXPECT_EQ(kind_at("new.enc"), "nothing");
  }
}

// add on a sealed file has to open it, append a key and seal it again under the same file key. The
// highest id is 7, so the new key is 8, and list shows it with the 128 bits asked for.
TEST_F(KeldraKeys, AddKeepsTheOldKeysAndTheEncryption) {
  ASSERT_EQ(tool("generate --ids 1-3,7 --out keys.txt").status, 0);
  dir.write("pass", "a strong enough file key\n");
  ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc --filekey FILE:pass")
                .status,
            0);
  ASSERT_EQ(tool("add --filename keys.enc --filekey FILE:pass --bits 128")
                .status,
            0);
  EXPECT_TRUE(keyfile::is_container(file("keys.enc")));
  // Opened with the library, so the text is seen exactly as stored and not as the tool chooses to
  // print it.
  auto text = keyfile::open_container(file("keys.enc"),
                                       "a strong enough file key");
  ASSERT_TRUE(text);
  // Finding the old text at offset 0 means it is still there byte for byte, comments included,
  // with the new key after it.
  EXPECT_EQ(text->value().find(file("keys.txt")), 0u) << "old keys kept";
  const ToolRun listed = tool("list --filename keys.enc --filekey FILE:pass");
  EXPECT_NE(listed.out.find("         8   128"), std::string::npos)
      << listed.out;
  // Id 2 is in the file already. Taking it would put the same id on two lines, where the server
  // takes the later one and data under the old key is lost to it.
  EXPECT_EQ(tool("add --filename keys.enc --filekey FILE:pass --id 2").status,
            1);
}

// Covers two refusals that must leave the old bytes as they were: an output file that exists
// already, and a folder in which the lock file cannot be made.
TEST_F(KeldraKeys, WritesAreRefusedWholeAndLeaveTheOldFile) {
  ASSERT_EQ(tool("generate --ids 1 --out keys.txt").status, 0);
  const std::string before = file("keys.txt");
  EXPECT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 1)
      << "an existing file needs --force";
  EXPECT_EQ(file("keys.txt"), before);

  // A folder the tool may not write into. Root writes anywhere, so there the
  // tool runs as an unprivileged user.
  const std::string as_user = unprivileged();
  // An empty string means there is no way to run the tool without root's rights here. The part on
  // existing files has been checked by then, and a failed expectation in it still counts.
  if (as_user.empty())
    GTEST_SKIP() << "the unprivileged user cannot run the built tool here";
  const std::string locked = dir.path() + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  // Written before the folder loses its write permission, since the test may itself run as a user
  // whom mode 0555 would stop. Mode 0644 lets the unprivileged user read the file, so the failure
  // is about the lock and not about reading.
  dir.write("locked/keys.txt", before, 0644);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  const ToolRun r = tool("add --filename locked/keys.txt", as_user);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can't make the lock file"), std::string::npos) << r.err;
  EXPECT_EQ(file("locked/keys.txt"), before);
  // Gives the write permission back so that the folder's contents can be removed afterwards. The
  // checks before it are EXPECTs, which do not leave the test, so this line is reached even when
  // one of them fails.
  chmod(locked.c_str(), 0755);
}

// A time as the tool writes it, `offset` seconds from now.
std::string utc_from_now(long offset) {
  const std::time_t when = std::time(nullptr) + offset;
  char text[32];
  // The text is 20 characters long, as in 2026-01-01T00:00:00Z, and fits the buffer with its
  // ending null. gmtime returns storage shared within the process, which is used here at once.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&when));
  return text;
}

// Each of check's findings is there when its condition holds, and only
// then: a row's warnings are exactly those it names, and --strict fails
// exactly where there are any.
TEST_F(KeldraKeys, CheckFindsEachConditionOnlyWhereItHolds) {
  // Two different keys for ids that appear more than once. The upper-case copy of the first is the
  // same key in other characters, so the tool must compare keys by value and not by their text.
  const std::string key = hex_digits(64, 2), other = hex_digits(64, 3);
  std::string upper = key;
  for (char &c : upper)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // If the digits held no letter, the two texts would be equal and the case about upper and lower
  // case would test nothing.
  ASSERT_NE(upper, key);
  // Gives two lines, the comment and the key. That matters where warnings name line numbers. It
  // takes the date as text, so a case can also give a date that is not one.
  const auto dated_at = [&](uint32_t id, const std::string &made) {
    return "# keldra-keys: key " + std::to_string(id) + " made " + made +
           " by root\n" + std::to_string(id) + ";" + key + "\n";
  };
  const auto dated = [&](uint32_t id, long offset) {
    return dated_at(id, utc_from_now(offset));
  };
  // Kept in a variable because the expected warning quotes it; a second call could fall into the
  // next second and give another text. An hour ahead is well past what is let through: the cases
  // show 60 seconds accepted and 330 seconds refused.
  const std::string ahead = utc_from_now(3600);
  const std::string system = "1;" + hex_digits(64, 1) + "\n";
  // Ages count in whole days. A key made 10 days and one hour ago is 10 days old, so it warns at
  // --max-age 10 but not at 11. The extra hour keeps the count away from the moment where it
  // changes.
  const long day = 86400;
  // One file with its mode and options, and a distinctive part of each warning expected. An empty
  // list is a claim as well: the file must draw no warning at all.
  struct Case {
    std::string what, text;
    unsigned mode;
    std::string options;
    std::vector<std::string> warnings; // a part of each, in order
  };
  const std::vector<Case> cases = {
      {"nothing to warn of", system + "2;" + key + "\n", 0600, "", {}},
      {"read by the group", system, 0640, "",
       {"the key file 'k.txt' can be read by its group (mode 0640); make it "
        "readable by the server alone: chmod 600 'k.txt'"}},
      {"read by others", system, 0604, "",
       {"can be read by others (mode 0604)"}},
      {"an id twice, one key", system + "5;" + key + "\n5;" + key + "\n",
       0600, "",
       {"key 5 is on lines 2 and 3; the server takes line 3, the same key "
        "each time"}},
      {"an id twice, one key in other cases",
       system + "5;" + key + "\n5;" + upper + "\n", 0600, "",
       {"the server takes line 3, the same key each time"}},
      {"an id thrice",
       system + "5;" + other + "\n5;" + key + "\n7;" + key + "\n5;" + key +
           "\n",
       0600, "",
       {"key 5 is on lines 2, 3 and 5; the server takes line 5, and the keys "
        "differ: data under the others cannot be read"}},
      {"the system key twice", system + "1;" + key + "\n", 0600, "",
       {"the system key, id 1, is replaced by line 2 (it is on lines 1 and "
        "2), and the keys differ"}},
      {"a date that never was",
       system + "# keldra-keys: key 2 made 2026-02-29T00:00:00Z by root\n2;" +
           key + "\n",
       0600, "",
       {"key 2's comment line gives the time '2026-02-29T00:00:00Z', which "
        "is none"}},
      {"a date ahead", system + dated_at(2, ahead), 0600, "",
       {"key 2 says it was made " + ahead + ", in the future; its age is "
        "unknown"}},
      {"a date a clock may run ahead", system + dated(2, 60), 0600, "", {}},
      {"a date past what a clock may run ahead", system + dated(2, 330), 0600,
       "", {"in the future; its age is unknown"}},
      {"the newest key at --max-age", system + dated(2, -10 * day - 3600),
       0600, "--max-age 10",
       {"the newest key, 2, was made 10 days ago, at or past --max-age 10: "
        "add a key for new data (keldra-keys add)"}},
      {"the newest key within --max-age", system + dated(2, -10 * day - 3600),
       0600, "--max-age 11", {}},
      {"a key of today at --max-age 0", system + dated(2, -3600), 0600,
       "--max-age 0", {"was made 0 days ago, at or past --max-age 0"}},
      {"the newest of two, first", system + dated(2, -day) + dated(3, -20 * day),
       0600, "--max-age 10", {}},
      {"the newest of two, last", system + dated(2, -20 * day) + dated(3, -day),
       0600, "--max-age 10", {}},
      {"the newest of two, both old",
       system + dated(2, -30 * day) + dated(3, -20 * day), 0600, "--max-age 10",
       {"the newest key, 3, was made 20 days ago"}},
      {"no dates for --max-age", system + "2;" + key + "\n", 0600,
       "--max-age 10",
       {"no key of 'k.txt' has a date in its comment line, so --max-age "
        "cannot tell the age of the newest"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The old file goes first so that each case starts with a new one, free of the mode the case
    // before gave it.
    unlink(path("k.txt").c_str());
    dir.write("k.txt", c.text, c.mode);
    // The umask can take bits away from a mode given at creation, for example turning 0640 into
    // 0600. chmod is not subject to it, and the mode is what several cases are about.
    ASSERT_EQ(chmod(path("k.txt").c_str(), c.mode), 0);
    // Without --strict, warnings do not change the status: it stays 0 while the JSON lists them.
    const ToolRun r = tool("check --json --filename k.txt " + c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    dir.write("out.json", r.out);
    // A real JSON parser reads the report, so quoting errors in it show up. It prints one warning
    // to a line, which lets the lines be counted as warnings.
    run("python3 -c 'import json,sys; [print(w) for w in json.load(open("
        "sys.argv[1]))[\"warnings\"]]' '" + path("out.json") + "' > '" +
        path("warnings") + "'");
    std::vector<std::string> said;
    std::istringstream lines(file("warnings"));
    for (std::string line; std::getline(lines, line);)
      said.push_back(line);
    // The counts must agree before the loop below indexes both lists by the same number. Being
    // exact, the check also catches a warning too many, for instance two for one repeated id.
    ASSERT_EQ(said.size(), c.warnings.size()) << file("warnings") << r.out;
    for (size_t i = 0; i < said.size(); ++i)
      EXPECT_NE(said[i].find(c.warnings[i]), std::string::npos) << said[i];
    const ToolRun strict = tool("check --strict --filename k.txt " + c.options);
    // The same file run again with --strict: a single warning turns the status into 1, and without
    // any it stays 0.
    EXPECT_EQ(strict.status, c.warnings.empty() ? 0 : 1) << strict.err;
    for (const std::string &w : c.warnings)
      EXPECT_NE(strict.err.find(w), std::string::npos) << strict.err;
  }

  // Other names of the file, and its owner against the server's user.
  ASSERT_EQ(link(path("k.txt").c_str(), path("k2.txt").c_str()), 0);
  EXPECT_NE(tool("check --filename k.txt").err.find(
                "the key file 'k.txt' has 1 other name (hard links)"),
            std::string::npos);
  // A third name for the same file, to see the plural. The count leaves out the name that was
  // given.
  ASSERT_EQ(link(path("k.txt").c_str(), path("k3.txt").c_str()), 0);
  EXPECT_NE(tool("check --filename k.txt").err.find("has 2 other names"),
            std::string::npos);
  unlink(path("k2.txt").c_str());
  unlink(path("k3.txt").c_str());
  // With the extra names removed, --strict passes again, so the two warnings came from the links
  // and nothing else.
  EXPECT_EQ(tool("check --strict --filename k.txt").status, 0);
  // The owner checks need root: the file must belong to root to begin with, and only a privileged
  // process may give it to another user.
  if (geteuid() == 0) {
    EXPECT_EQ(tool("check --strict --filename k.txt --server-user root").status,
              0);
    const ToolRun other_user =
        tool("check --strict --filename k.txt --server-user nobody");
    EXPECT_EQ(other_user.status, 1);
    EXPECT_NE(other_user.err.find("is owned by root, not by nobody"),
              std::string::npos)
        << other_user.err;
    // From here the roles are reversed: what passed for root must now pass for nobody. The
    // expected messages need user id 65534 to be called nobody on the machine.
    ASSERT_EQ(chown(path("k.txt").c_str(), 65534, 65534), 0);
    EXPECT_EQ(
        tool("check --strict --filename k.txt --server-user nobody").status, 0);
    // The fix named is chown, but never for a file of other names, whose
    // chown would give those away too.
    const std::string owned = "the key file 'k.txt' is owned by nobody, not "
                              "by root, the server's user, who may then be "
                              "unable to read it";
    // The line end is part of the searched text, so the advice must end there with nothing after
    // it.
    EXPECT_NE(tool("check --filename k.txt --server-user root")
                  .err.find(owned + ": chown root 'k.txt'\n"),
              std::string::npos);
    ASSERT_EQ(link(path("k.txt").c_str(), path("k2.txt").c_str()), 0);
    // The same owner but one more hard link. Both names share one inode, so chown through one
    // changes the owner of the other, and the advice turns to a separate copy.
    EXPECT_NE(tool("check --filename k.txt --server-user root")
                  .err.find(owned + "; give the server a copy of its own\n"),
              std::string::npos);
    unlink(path("k2.txt").c_str());
  }
}

// check's summary of what the server would serve, line by line: the
// count, the ids in runs, each length once, the newest key's date, and
// the backups, each that does not load named.
TEST_F(KeldraKeys, CheckSummarisesWhatTheServerServes) {
  // One day and one hour ago, which counts as 1 day and leaves most of a day before it would
  // become 2.
  const std::string made = utc_from_now(-86400 - 3600);
  // The lengths follow from four bits to a digit: 32 digits are 128 bits, 48 are 192 and 64 are
  // 256. Ids 1, 2, 3, 5, 7, 8 and 9 form the runs 1-3, 5 and 7-9. Key 3 alone has a date, so it is
  // the newest.
  dir.write("k.txt", "1;" + hex_digits(64, 1) + "\n2;" + hex_digits(32, 2) +
                         "\n# keldra-keys: key 3 made " + made +
                         " by root\n3;" + hex_digits(48, 3) + "\n5;" +
                         hex_digits(64, 5) + "\n7;" + hex_digits(64, 7) +
                         "\n8;" + hex_digits(64, 8) + "\n9;" +
                         hex_digits(32, 9) + "\n");
  const std::string served = "accepted: 7 keys\n"
                             "ids: 1-3, 5, 7-9\n"
                             "lengths: 128, 192, 256 bits\n"
                             "system key (id 1): present\n"
                             "newest key: 3, made " + made + " (1 day ago)\n";
  // The first line names the plugin, whose path differs between machines, so just its start is
  // checked and the line is cut off. What follows can then be compared whole.
  const auto summary = [&] {
    const ToolRun r = tool("check --filename k.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("plugin: ", 0), 0u) << r.out;
    return r.out.substr(r.out.find('\n') + 1);
  };
  EXPECT_EQ(summary(), served + "backups: 0\n");
  dir.write("k.txt.~1~", file("k.txt"));
  // A key of 30 digits is refused, so this backup is counted among the backups but not among those
  // that load.
  dir.write("k.txt.~2~", "1;" + hex_digits(30, 1) + "\n");
  EXPECT_EQ(summary(), served + "backups: 2, 1 of them loads with this file "
                                "key\n  k.txt.~2~ does not load with this "
                                "file key\n");
  dir.write("k.txt.~3~", file("k.txt"));
  EXPECT_EQ(summary(), served + "backups: 3, 2 of them load with this file "
                                "key\n  k.txt.~2~ does not load with this "
                                "file key\n");
  // What stands at a backup's name and is none is named, and not counted;
  // the newest first.
  ASSERT_EQ(mkdir(path("k.txt.~4~").c_str(), 0700), 0);
  EXPECT_EQ(summary(), served + "backups: 3, 2 of them load with this file "
                                "key\n  k.txt.~4~ is a folder; not a "
                                "backup\n  k.txt.~2~ does not load with this "
                                "file key\n");
  // The same in --json, each backup with its number, whether it loads, and
  // what it is where it is none.
  const std::string json = tool("check --json --filename k.txt").out;
  // One search over the whole array fixes the order, the values and the absence of further
  // entries. "loads" has three states: true, false, and null for the folder, which was not tried
  // as a backup.
  EXPECT_NE(json.find("\"backups\":[{\"file\":\"k.txt.~4~\",\"number\":4,"
                      "\"loads\":null,\"problem\":\"is a folder\"},"
                      "{\"file\":\"k.txt.~3~\",\"number\":3,\"loads\":true,"
                      "\"problem\":null},"
                      "{\"file\":\"k.txt.~2~\",\"number\":2,\"loads\":false,"
                      "\"problem\":null},"
                      "{\"file\":\"k.txt.~1~\",\"number\":1,\"loads\":true,"
                      "\"problem\":null}]"),
            std::string::npos)
      << json;
  // Less than a day old, so the age is 0 and is written "0 days", while a single key is written "1
  // key". The file also holds just one id, so the id list has no run.
  const std::string today = utc_from_now(-3600);
  dir.write("one.txt", "# keldra-keys: key 1 made " + today + " by root\n1;" +
                           hex_digits(64, 1) + "\n");
  EXPECT_NE(tool("check --filename one.txt").out.find(
                "accepted: 1 key\nids: 1\nlengths: 256 bits\nsystem key "
                "(id 1): present\nnewest key: 1, made " + today +
                " (0 days ago)\n"),
            std::string::npos);
}

// list: a line for each key the server serves, in the id order, with its
// length, its age by its comment line (unknown without one, or for a date
// ahead of the clock) and its label; the same in --json.
TEST_F(KeldraKeys, ListShowsEachKeyWithItsLengthAgeAndLabel) {
  // Three dates for three outcomes: an hour ahead gives no age, a minute ahead is put down to
  // clock difference and counts as 0 days, and three days and a minute back gives 3. They are
  // stored because the JSON must repeat them exactly.
  const std::string ahead = utc_from_now(3600), near = utc_from_now(60),
                    old = utc_from_now(-3 * 86400 - 60);
  // The label part is left out altogether when there is none, so list has to tell a missing label
  // from a given one.
  const auto comment = [](int id, const std::string &made,
                          const std::string &label) {
    return "# keldra-keys: key " + std::to_string(id) + " made " + made +
           " by root" + (label.empty() ? "" : ", label \"" + label + "\"") +
           "\n";
  };
  // The keys stand in the order 1, 9, 3, 4, so the sorted output below cannot come from simply
  // following the file.
  dir.write("keys.txt", "1;" + hex_digits(64, 1) + "\n" +
                            comment(9, old, "payments 2026") + "9;" +
                            hex_digits(32, 9) + "\n" + comment(3, ahead, "") +
                            "3;" + hex_digits(48, 3) + "\n" +
                            comment(4, near, "new") + "4;" +
                            hex_digits(64, 4) + "\n");
  const ToolRun listed = tool("list --filename keys.txt");
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The table is compared with its spacing: numbers are set to the right in their columns, and a
  // row without a label still ends in the two spaces before that column.
  EXPECT_EQ(listed.out, "    key id  bits       age  label\n"
                        "         1   256   unknown  \n"
                        "         3   192   unknown  \n"
                        "         4   256        0d  new\n"
                        "         9   128        3d  payments 2026\n");
  // --no-legend may drop the heading line and nothing else, so the expected text is the first
  // output cut after its first line end.
  EXPECT_EQ(tool("list --no-legend --filename keys.txt").out,
            listed.out.substr(listed.out.find('\n') + 1));
  const ToolRun json = tool("list --json --filename keys.txt");
  EXPECT_EQ(json.status, 0);
  // Key 4 is the newest although key 3 has a later date: a date too far ahead gives no age and
  // cannot win. Missing values are null and not empty strings, and "made" still shows the date of
  // key 3 as written.
  for (const std::string &key :
       {std::string("{\"id\":1,\"bits\":256,\"version\":1,\"made\":null,"
                    "\"age_days\":null,\"label\":null,\"newest\":false}"),
        "{\"id\":3,\"bits\":192,\"version\":1,\"made\":\"" + ahead +
            "\",\"age_days\":null,\"label\":null,\"newest\":false}",
        "{\"id\":4,\"bits\":256,\"version\":1,\"made\":\"" + near +
            "\",\"age_days\":0,\"label\":\"new\",\"newest\":true}",
        "{\"id\":9,\"bits\":128,\"version\":1,\"made\":\"" + old +
            "\",\"age_days\":3,\"label\":\"payments 2026\","
            "\"newest\":false}"})
    EXPECT_NE(json.out.find(key), std::string::npos) << key << "\n" << json.out;
  // A file the server refuses lists nothing, and says why.
  dir.write("bad.txt", "2;" + hex_digits(64, 2) + "\n");
  const ToolRun bad = tool("list --filename bad.txt");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("System key id 1 is missing"), std::string::npos)
      << bad.err;
}

// What rekey says before it goes on, and what it refuses, said whole:
// what only the new file key opens afterwards, where it is made, a new
// file key short enough to guess, and every way a file already there
// fails to be a file key the operator can vouch for.
TEST_F(KeldraKeys, RekeySaysWhatTheNewFileKeyMeans) {
  // Later steps use the three files this helper leaves: "pass" with the file key, the plain
  // keys.txt and the sealed keys.enc.
  ASSERT_TRUE(make_key_files("a file key strong enough for the tests", "--ids 1-2"));
  // Both texts are kept so that each refusal can be shown to have left the files byte for byte as
  // they were.
  const std::string plain = file("keys.txt"), sealed = file("keys.enc");
  dir.write("weak", "short key\n");
  const std::string w = "keldra-keys: warning: ", k = "keldra-keys: ";
  const std::string no_yes =
      k + "nothing was changed; to go on without a terminal, give --yes\n";
  // The redirect in prefix goes after the command, next to the one for the input. "3< weak" opens
  // that file as descriptor 3 for the tool, as --new-filekey-fd 3 expects.
  struct Case {
    std::string what, args, prefix;
    std::string err; // without --yes, before the refusal to go on
  };
  for (const Case &c : {
           Case{"a plain file, a new file key made",
                "--filename keys.txt --new-filekey-file new.key", "",
                w + "after this, only the new file key opens 'keys.txt'; the "
                    "server's filekey setting must name it before the server "
                    "starts again\n" +
                    w + "the new file key will be made in 'new.key'\n"},
           Case{"a sealed file, a short new file key given",
                "--filename keys.enc --filekey-file pass --new-filekey-fd 3",
                "3< weak",
                w + "the new file key is 9 bytes; with fewer than 20 it can "
                    "be guessed (rekey makes a strong one in a file that "
                    "does not exist yet)\n" +
                    w + "after this, only the new file key opens 'keys.enc', "
                        "not the old one; the server's filekey setting must "
                        "name it before the server starts again\n"},
       }) {
    SCOPED_TRACE(c.what);
    // Neither --yes nor a terminal is given, so the tool gives its warnings and then stops where
    // it would ask. This shows the warnings without changing a file.
    const ToolRun r = tool("rekey " + c.args, "", c.prefix + " < /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_system_log_warning(r.err), c.err + no_yes);
    EXPECT_EQ(file("keys.txt"), plain);
    EXPECT_EQ(file("keys.enc"), sealed);
    // The new file key may be written only after consent. One left behind by a refused run would
    // look like the key to a file that was never sealed under it.
    EXPECT_EQ(kind_at("new.key"), "nothing");
  }

  // This file has three faults together: 9 bytes not counting the line end, mode 0644 and a second
  // name. The message has to list all of them, so the operator does not meet them one run at a
  // time.
  dir.write("bad.key", "short key\n", 0644);
  ASSERT_EQ(chmod(path("bad.key").c_str(), 0644), 0);
  ASSERT_EQ(link(path("bad.key").c_str(), path("bad2.key").c_str()), 0);
  for (const Case &c : {
           Case{"every fault at once", "--new-filekey-file bad.key", "",
                "'bad.key' exists, and is no file key to seal 'keys.enc' "
                "under: it has other names (hard links), through which "
                "others may know it, others can read or change it (mode "
                "0644) and its file key is 9 bytes, fewer than 20. Name a "
                "file that does not exist yet, and rekey makes a new file key "
                "in it; nothing was written"},
           Case{"the file key it has", "--new-filekey-fd 3", "3< pass",
                "the new file key is the one that opens 'keys.enc' already; "
                "nothing was written"},
       }) {
    SCOPED_TRACE(c.what);
    // With --yes there is nothing left to ask, so the refusal must come from the new file key
    // itself.
    const ToolRun r = tool("rekey --filename keys.enc --filekey-file pass --yes " +
                               c.args,
                           "", c.prefix + " < /dev/null");
    EXPECT_EQ(r.status, 1);
    const std::string said = without_system_log_warning(r.err);
    // Warnings may come before the refusal. Starting at the last occurrence of the program's name
    // takes the final message alone, which must then match to its end.
    EXPECT_EQ(said.substr(said.rfind(k)), k + c.err + "\n");
    EXPECT_EQ(file("keys.enc"), sealed);
  }
}

// A new file key named as a stream is read from it, never made there.
TEST_F(KeldraKeys, RekeyReadsANewFileKeyFromAStream) {
  ASSERT_TRUE(make_key_files("the first file key, strong enough", "--ids 1-2"));
  // Names the file key that opens keys.enc at the moment. It moves on at the end of each round, so
  // a round can start only if the one before really sealed the file under the key it read.
  std::string used = "pass";
  int n = 0;
  // Each through a pipe, which has no folder to make a file in.
  for (const std::string &how :
       {std::string("--new-filekey-file /dev/stdin"),
        std::string("--new-filekey FILE:/dev/fd/5 5<&0"),
        std::string("--new-filekey-file /proc/self/fd/6 6<&0"),
        std::string("--new-filekey-file /dev/fd/9 9<&0"),
        std::string("--new-filekey-fd 7 7<&0")}) {
    SCOPED_TRACE(how);
    const std::string name = "new" + std::to_string(++n);
    dir.write(name, "file key number " + std::to_string(n) +
                        ", strong enough\n");
    const ToolRun r =
        tool("rekey --filename keys.enc --filekey-file " + used + " --yes " +
                 how,
             "cat " + name + " |");
    ASSERT_EQ(r.status, 0) << r.err;
    // The success above is not enough, since making a fresh key at that path would also be one.
    // This message must be absent, and the check after it opens the file with the key that was
    // sent.
    EXPECT_EQ(r.err.find("made a new file key"), std::string::npos) << r.err;
    EXPECT_EQ(tool("check --filename keys.enc --filekey-file " + name).status,
              0);
    used = name;
  }
}

// A key file that is gone is restored from the backups of the owner it is
// to have: --owner's where it is given.
TEST_F(KeldraKeys, RestoreOfAFileThatIsGoneTakesTheBackupsOfItsOwner) {
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  // This add has one purpose, to leave the backup keys.txt.~1~, a copy of the text before the
  // change.
  ASSERT_EQ(tool("add --filename keys.txt").status, 0);
  const std::string backup = file("keys.txt.~1~");
  ASSERT_FALSE(backup.empty());
  ASSERT_EQ(unlink(path("keys.txt").c_str()), 0);
  const std::string me = getpwuid(geteuid())->pw_name;
  // Asks for an owner other than the one running the test, who owns the backup. No backup then
  // fits, and the file must stay missing: restoring a stranger's backup could put in keys that
  // someone else chose.
  const ToolRun other = tool("restore --filename keys.txt --owner " +
                             std::string(geteuid() == 0 ? "nobody" : "root") +
                             " --yes");
  EXPECT_EQ(other.status, 1) << other.err;
  EXPECT_NE(other.err.find("none of the backups of 'keys.txt' is one that can "
                           "be restored"),
            std::string::npos)
      << other.err;
  EXPECT_EQ(kind_at("keys.txt"), "nothing");
  const ToolRun mine =
      tool("restore --filename keys.txt --owner " + me + " --yes");
  EXPECT_EQ(mine.status, 0) << mine.err;
  EXPECT_EQ(file("keys.txt"), backup);
  const ToolRun unknown =
      tool("restore --filename keys.txt --owner no-such-user --yes");
  // A user name that does not exist is a mistake on the command line, hence status 2, while an
  // owner without a fitting backup ends with status 1.
  EXPECT_EQ(unknown.status, 2) << unknown.err;
}

// Where the file is gone and the backups have owners of their own, the
// one asked for is restored to its own owner, whatever the others' are.
TEST_F(KeldraKeys, RestoreOfAFileThatIsGoneGivesItTheAskedBackupsOwner) {
  if (geteuid() != 0)
    GTEST_SKIP() << "giving a backup to another user takes root";
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  // Two changes leave two backups, ~1~ with the first text and ~2~ with the second. Two are
  // needed, so that one can be given away while the other still belongs to root.
  ASSERT_EQ(tool("add --filename keys.txt").status, 0);
  ASSERT_EQ(tool("add --filename keys.txt").status, 0);
  // getpwnam returns storage that a later lookup in this process may overwrite. The pointer is
  // still used at the end of the test, which works because the tool does its lookups in a process
  // of its own.
  const struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chown(path("keys.txt.~1~").c_str(), nobody->pw_uid,
                  nobody->pw_gid),
            0);
  const std::string first = file("keys.txt.~1~");
  ASSERT_EQ(unlink(path("keys.txt").c_str()), 0);
  const ToolRun r = tool("restore --filename keys.txt --backup 1 --yes");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("keys.txt"), first);
  struct stat st {};
  ASSERT_EQ(stat(path("keys.txt").c_str(), &st), 0);
  // The restored file belongs to the owner of backup 1, not to root, who ran the command and owns
  // backup 2.
  EXPECT_EQ(st.st_uid, nobody->pw_uid) << r.err;
}

// generate makes a key of the length asked for each id of the list, once,
// each its own, up to the largest file the server reads and not a byte
// past it.
TEST_F(KeldraKeys, GenerateMakesEachIdOnceUpToWhatTheServerReads) {
  // The list is out of order and names 2 twice, once inside 1-3. The result is six keys sorted by
  // number, so 7 comes before 10, which sorting as text would reverse.
  ASSERT_EQ(tool("generate --ids 10-11,1-3,7,2 --bits 192 --label 'for x' "
                 "--out g.txt")
                .status,
            0);
  std::istringstream lines(file("g.txt"));
  std::vector<std::string> ids;
  std::set<std::string> keys;
  std::string comment;
  for (std::string line; std::getline(lines, line);) {
    // A comment line belongs to the key line after it, so it is kept until that key is read and
    // then checked for the same id.
    if (line[0] == '#') {
      comment = line;
      continue;
    }
    const std::string id = line.substr(0, line.find(';'));
    const std::string key = line.substr(id.size() + 1);
    ids.push_back(id);
    EXPECT_EQ(key.size(), 48u) << line;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert reports false when the key is in the set already, which would mean that two ids got
    // the same key.
    EXPECT_TRUE(keys.insert(key).second) << "a key made twice";
    EXPECT_EQ(comment.rfind("# keldra-keys: key " + id + " made ", 0), 0u)
        << comment;
    // The last 15 characters are exactly the label part, from its comma to the closing quote, so
    // nothing may follow the label.
    EXPECT_EQ(comment.substr(comment.size() - 15), ", label \"for x\"") << comment;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "7", "10", "11"}));

  // The size of 1-N, counted as generate writes it: its two-line heading,
  // and for each id a comment line and a key line, with a label of the
  // length that makes it the largest size exactly.
  const std::string made = tool("generate --ids 1 --out -").out;
  // Each round moves to just after the next line end. After two rounds the offset is the number of
  // bytes in the heading, measured on real output and not assumed.
  size_t heading = 0;
  for (int n = 0; n < 2; ++n)
    heading = made.find('\n', heading) + 1;
  // The comment line names the user who made the key, so the size of a file depends on who runs
  // the test.
  const size_t user = std::string(getpwuid(geteuid())->pw_name).size();
  size_t size = 0, n = 0, label = 0;
  // Each label length changes the size of every entry, so some length should make the entries fill
  // the limit with no byte left over. Both label and n are declared outside the loop because the
  // commands below need the values that fitted.
  for (label = 1; label <= 200; ++label) {
    size = heading;
    n = 0;
    for (;;) {
      const size_t digits = std::to_string(n + 1).size();
      // The comment line is 19 bytes up to the id, the id, 6 for " made ", 20 for the time, 4 for
      // " by ", the user, 10 around the label, the label and a line end. The key line is the id, a
      // semicolon, 64 digits and a line end. For id 1, user root and a label of one character that
      // is 66 + 67 = 133 bytes.
      const size_t next = (19 + digits + 6 + 20 + 4 + user + 10 + label + 1) +
                          digits + 66;
      if (size + next > 1048576)
        break;
      size += next;
      ++n;
    }
    if (size == 1048576)
      break;
  }
  ASSERT_EQ(size, 1048576u) << "no label makes the size exact";
  const std::string labelled = " --label " + std::string(label, 'x');
  // The file is exactly 1048576 bytes, so the limit itself must be accepted, by generate as well
  // as by check.
  const ToolRun fits = tool("generate --ids 1-" + std::to_string(n) +
                            labelled + " --out most.txt");
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(file("most.txt").size(), size);
  EXPECT_EQ(tool("check --filename most.txt").status, 0);
  // One id more with the same label goes over the limit. The error must name the number of keys
  // asked for, and no partly written file may stay behind.
  const ToolRun over = tool("generate --ids 1-" + std::to_string(n + 1) +
                            labelled + " --out more.txt");
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find("the " + std::to_string(n + 1) +
                          " keys of --ids would make a key file over the "
                          "1048576 bytes the server reads"),
            std::string::npos)
      << over.err;
  EXPECT_EQ(kind_at("more.txt"), "nothing");
}

// The editor inherits none of the tool's own files: not the key file's
// text in memory, the file key's, the lock, the folders or the record.
TEST_F(KeldraKeys, TheEditorGetsNoneOfTheToolsFiles) {
  ASSERT_TRUE(make_key_files("a file key strong enough for the tests",
                             "--ids 1-2"));
  // exec puts ls in the place of the shell, so /proc/self/fd shows what was handed down to the
  // editor and not what a shell in between kept. The listing goes to a file because the editor's
  // own output is not shown here.
  dir.write("editor.sh",
            "#!/bin/sh\nexec ls -l /proc/self/fd/ > '" + path("fds") + "'\n",
            0755);
  // The audit log is switched on so that its file, too, is open in the tool while the editor runs.
  const ToolRun r = tool("--audit-log audit.log edit --filename keys.enc "
                         "--filekey-file pass --yes",
                         "EDITOR='" + path("editor.sh") + "' VISUAL=",
                         "< /dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string fds = file("fds");
  // The listing must show its own output file first. Otherwise an empty or failed listing would
  // pass all the searches below without proving anything.
  ASSERT_NE(fds.find(" 1 -> " + path("fds")), std::string::npos) << fds;
  // The folder names end in a line end, so they match just a descriptor on the folder itself; the
  // listing's own file lies inside dir and is allowed. The other paths are beginnings of names:
  // "keys" covers both keys.txt and keys.enc.
  for (const std::string &never :
       {std::string("memfd:"), path("keys"), path("pass"), path("audit"),
        path(".keldra-keys.lock"), std::string("keldra-edit"), dir.path() + "\n",
        runtime() + "\n"})
    EXPECT_EQ(fds.find(never), std::string::npos) << never << " in\n" << fds;

  // An editor named without a folder is looked for in PATH, and one that
  // is nowhere there is said to be missing.
  unlink(path("fds").c_str());
  // The test folder is put in front of PATH and the editor is given with an argument, so its value
  // must be split into a program and its arguments before the search.
  const ToolRun by_name = tool("edit --filename keys.enc --filekey-file pass "
                               "--yes",
                               "PATH='" + dir.path() + ":'\"$PATH\" "
                               "EDITOR='editor.sh --wait' VISUAL=",
                               "< /dev/null");
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_NE(file("fds"), "") << "the editor did not run";
  const ToolRun missing = tool("edit --filename keys.enc --filekey-file pass "
                               "--yes",
                               "EDITOR=no-such-editor VISUAL=", "< /dev/null");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("can't run the editor 'no-such-editor': not "
                             "found; nothing was changed"),
            std::string::npos)
      << missing.err;
}

// The editor is $VISUAL before $EDITOR, looked for as the shell looks
// (an empty part of PATH is the working folder); none at all is refused
// without a terminal, and one that fails leaves the file. At a terminal a
// text the server would refuse can be edited again.
TEST_F(KeldraKeys, EditRunsTheEditorTheShellWouldRun) {
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  const std::string before = file("keys.txt");
  // One valid key line that visual.sh adds. It lets the test see from the key file which of the
  // two editors ran.
  const std::string key3 = "3;" + hex_digits(64, 3);
  dir.write("visual.sh", "#!/bin/sh\necho '" + key3 + "' >> \"$1\"\n", 0755);
  // This editor changes nothing in the text and leaves a marker file, so "ran without a change"
  // can be told from "did not run".
  dir.write("editor.sh", "#!/bin/sh\ntouch '" + path("editor-ran") + "'\n",
            0755);
  dir.write("fail.sh", "#!/bin/sh\nexit 3\n", 0755);
  // Without a terminal, what an editor shows goes nowhere.
  dir.write("show.sh", "#!/bin/sh\ncat \"$1\"\ncat \"$1\" >&2\n", 0755);
  // The script prints the text, keys included, on both streams. The error stream must hold the
  // tool's own message and nothing else, so no key gets into a log this way.
  const ToolRun shown = tool("edit --filename keys.txt",
                             "EDITOR=./show.sh VISUAL=", "< /dev/null");
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "");
  EXPECT_EQ(shown.err, "keldra-keys: no change; 'keys.txt' is as it was\n");
  const std::string k = "keldra-keys: ";
  struct Case {
    std::string what, prefix;
    int status;
    std::string err;
  };
  // The prefix stands before the command and sets its environment. In the first case env takes
  // both variables away, so values from the person's own environment cannot decide the result.
  for (const Case &c : {
           Case{"neither, and no terminal", "env -u VISUAL -u EDITOR", 1,
                k + "there is no terminal for an editor, and none is named: "
                    "set VISUAL or EDITOR to an editor that works without one; "
                    "nothing was changed\n"},
           Case{"one that fails", "EDITOR=./fail.sh VISUAL=", 1,
                k + "the editor './fail.sh' did not end well; 'keys.txt' is "
                    "unchanged\n"},
           Case{"in the working folder, by an empty part of PATH",
                "PATH=\"$PATH:\" EDITOR=editor.sh VISUAL=", 0,
                k + "no change; 'keys.txt' is as it was\n"},
       }) {
    SCOPED_TRACE(c.what);
    const ToolRun r = tool("edit --filename keys.txt", c.prefix, "< /dev/null");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // All three cases must leave the file alone, the last one because its editor saved no change.
    EXPECT_EQ(file("keys.txt"), before);
  }
  // The "no change" message alone would not show that the editor was found. The marker does, and
  // it is removed so that the next run can show that EDITOR is passed over.
  EXPECT_EQ(kind_at("editor-ran"), "file");
  unlink(path("editor-ran").c_str());
  const ToolRun visual = tool("edit --filename keys.txt",
                              "VISUAL=./visual.sh EDITOR=./editor.sh",
                              "< /dev/null");
  EXPECT_EQ(visual.status, 0) << visual.err;
  EXPECT_EQ(kind_at("editor-ran"), "nothing") << "$EDITOR ran, not $VISUAL";
  EXPECT_EQ(file("keys.txt"), before + key3 + "\n");

  // At a terminal: refused once, mended, and installed.
  dir.write("mend.sh",
            "#!/bin/sh\necho at the terminal\nif [ -e '" + path("once") +
                "' ]; then sed -i "
            "'s/^4;00$/4;" + hex_digits(32, 4) + "/' \"$1\"; else touch '" +
            path("once") + "'; echo '4;00' >> \"$1\"; fi\n",
            0755);
  const std::string now = file("keys.txt");
  // The steps are a script for the terminal: wait for the question, type y, wait for the end. The
  // result holds everything shown there as well as the exit status.
  const std::string mended =
      at_terminal("'expect:Edit it again?' 'send:y\\n' ended",
                  "edit --filename keys.txt", "EDITOR=./mend.sh VISUAL=");
  EXPECT_NE(mended.find("keldra-keys: the server would refuse this text"),
            std::string::npos)
      << mended;
  EXPECT_NE(mended.find("at the terminal"), std::string::npos)
      << "the editor had the terminal: " << mended;
  EXPECT_NE(mended.find("exit=0"), std::string::npos) << mended;
  EXPECT_EQ(file("keys.txt"), now + "4;" + hex_digits(32, 4) + "\n");
  // Without the marker the script spoils the text again, so the same question comes up and can be
  // answered with no. Key 4 from the first round must still be there afterwards.
  unlink(path("once").c_str());
  const std::string kept =
      at_terminal("'expect:Edit it again?' 'send:n\\n' ended",
                  "edit --filename keys.txt", "EDITOR=./mend.sh VISUAL=");
  EXPECT_NE(kept.find("keldra-keys: 'keys.txt' is unchanged"),
            std::string::npos)
      << kept;
  EXPECT_NE(kept.find("exit=1"), std::string::npos) << kept;
  EXPECT_EQ(file("keys.txt"), now + "4;" + hex_digits(32, 4) + "\n");
  // With its input elsewhere the tool is at no terminal, though there is
  // one: nothing is asked there (and an answer typed is never read).
  unlink(path("once").c_str());
  // The inner shell replaces itself with the tool, input taken from /dev/null. The process still
  // has a controlling terminal, so a tool that looked for one through /dev/tty would ask, and this
  // case would show it.
  const std::string elsewhere = at_terminal(
      "eof ended", "edit --filename keys.txt", "EDITOR=./mend.sh VISUAL=",
      "sh -c 'exec \"$0\" \"$@\" < /dev/null'");
  EXPECT_EQ(elsewhere.find("Edit it again?"), std::string::npos) << elsewhere;
  EXPECT_NE(elsewhere.find("keldra-keys: 'keys.txt' is unchanged"),
            std::string::npos)
      << elsewhere;
  EXPECT_NE(elsewhere.find("exit=1"), std::string::npos) << elsewhere;
}

// A helper program sees none of the person's environment but the
// system's PATH, the locale it speaks in and the host key it is named.
TEST_F(KeldraKeys, AHelperSeesOnlyThePathTheLocaleAndItsHostKey) {
  ASSERT_EQ(mkdir(path("helper").c_str(), 0755), 0);
  // The helper stores its environment, reads its input to the end and then fails. Reading first
  // keeps the outcome to the exit status, since the tool's write into the pipe can finish.
  dir.write("helper/systemd-creds",
            "#!/bin/sh\nenv > '" + path("seen") + "'\ncat >/dev/null\n"
            "exit 1\n",
            0755);
  // The person's PATH is what leads to this helper, yet the helper is given a fixed system PATH.
  // HOME and KELDRA_PRIVATE are set so that there is something that must be held back.
  const ToolRun r = tool("generate-filekey --credential-out fk.cred",
                         "PATH='" + path("helper") + "' LANG=C.UTF-8 "
                         "LANGUAGE=en LC_ALL=C LC_CTYPE=C.UTF-8 "
                         "LC_MESSAGES=C SYSTEMD_CREDENTIAL_SECRET=/the/key "
                         "HOME=/home/someone KELDRA_PRIVATE=x");
  EXPECT_EQ(r.status, 1);
  std::set<std::string> seen;
  std::istringstream lines(file("seen"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("PWD=", 0) != 0) // the shell's own
      seen.insert(line);
  // Equality of the sets works both ways: a variable too many fails, and so does a locale variable
  // or host key name that was not passed on.
  EXPECT_EQ(seen, (std::set<std::string>{
                      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/"
                      "bin:/sbin:/bin",
                      "LANG=C.UTF-8", "LANGUAGE=en", "LC_ALL=C",
                      "LC_CTYPE=C.UTF-8", "LC_MESSAGES=C",
                      "SYSTEMD_CREDENTIAL_SECRET=/the/key"}));
}

// A helper that ends without reading what the tool gives it fails the
// command, and no more: the write into its closed input raises no SIGPIPE
// that ends the tool. The input is more than a pipe holds, so the write is
// still going when the helper has gone.
TEST_F(KeldraKeys, AHelperThatReadsNothingFailsTheCommandAndNotTheTool) {
  ASSERT_TRUE(make_key_files("a file key strong enough for the tests", "--ids 1"));
  ASSERT_EQ(mkdir(path("helper").c_str(), 0755), 0);
  dir.write("helper/systemd-creds", "#!/bin/sh\necho refused >&2\nexit 3\n",
            0755);
  // 1048576 bytes is more than the 65536 a Linux pipe holds by default. It must also stay under
  // the 2097152 bytes read of a credential, or the file would be refused for its size and not by
  // the helper.
  dir.write("big.cred", std::string(1u << 20, 'a'));
  const ToolRun r = tool("check --filename keys.enc --filekey-credential "
                         "big.cred",
                         "PATH='" + path("helper") + "'");
  EXPECT_EQ(r.status, 1);
  // The message carries the helper's own words and its exit status, so the person learns why it
  // failed and not just that a pipe was closed.
  EXPECT_EQ(r.err, "keldra-keys: can't open the credential 'big.cred': "
                   "systemd-creds failed (exit 3): refused\n");
}

// The plugin is the one installed with the tool, or the one --plugin
// names; each missing is said as such, and what is there must be a file.
TEST_F(KeldraKeys, ThePluginIsTheInstalledOneOrTheOneNamed) {
  dir.write("keys.txt", "1;" + hex_digits(64, 1) + "\n");
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("elsewhere/bin").c_str(), 0755), 0);
  // A copy, because the tool looks for its plugin relative to where it is installed. In the new
  // place the program is complete but has no plugin beside it.
  ASSERT_EQ(run("cp '" + std::string(KELDRA_TOOL_PATH) + "' '" +
                path("elsewhere/bin/keldra-keys") + "'"),
            0);
  ASSERT_EQ(mkdir(path("folder.so").c_str(), 0755), 0);
  // A copy of the tool in a prefix of its own, without its plugin.
  ASSERT_EQ(run("cd '" + dir.path() + "' && elsewhere/bin/keldra-keys check "
                "--filename keys.txt > .out 2> .err"),
            1);
  // The middle of the path is not compared, because the folder for libraries differs between
  // systems. The text before it and after it must match.
  const std::string head = "keldra-keys: there is no keldra.so at '" +
                           path("elsewhere/"),
                    tail = "/keldra.so', where it is installed with this "
                           "tool; name one with --plugin\n";
  const std::string err = file(".err");
  EXPECT_EQ(err.rfind(head, 0), 0u) << err;
  // Without this check the subtraction in the next line could go below zero, which for an unsigned
  // size is a huge number, and substr would throw.
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  EXPECT_EQ(file(".out"), "");
  struct Case {
    std::string plugin, err;
  };
  // A bare name is reported with "./" in front, so it means a file in the working folder. Given
  // without a slash to the system's loader, it would be searched for among the system's libraries.
  for (const Case &c : {
           Case{"nowhere.so", "there is no plugin at './nowhere.so', which "
                              "--plugin names"},
           Case{path("nowhere.so"),
                "there is no plugin at '" + path("nowhere.so") +
                    "', which --plugin names"},
           Case{"folder.so", "the plugin './folder.so' is not a regular file"},
       }) {
    SCOPED_TRACE(c.plugin);
    const ToolRun r = tool("check --filename keys.txt --plugin " + c.plugin);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "keldra-keys: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// A number on the command line is decimal, whatever zeros lead it: never
// octal, which would name another key.
TEST_F(KeldraKeys, NumbersAreReadInDecimal) {
  ASSERT_EQ(tool("generate --ids 1-10 --out keys.txt").status, 0);
  // Read as octal, 010 would be 8, and key 8 exists here too. A wrong reading would therefore
  // succeed and remove the wrong key, which is why both the message and the remaining ids are
  // checked.
  const ToolRun removed = tool("remove --filename keys.txt --id 010 --yes");
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.err.find("removed key 10 from"), std::string::npos)
      << removed.err;
  std::string ids;
  std::istringstream listed(tool("list --no-legend --filename keys.txt").out);
  // The id column is 10 characters wide with the number set to the right, so the spaces belong to
  // the expected text.
  for (std::string line; std::getline(listed, line);)
    ids += line.substr(0, 10) + ",";
  EXPECT_EQ(ids, "         1,         2,         3,         4,         5,"
                 "         6,         7,         8,         9,");
  // As octal, 011 would be 9, an id that is taken. The next check uses 00 and has to show it as 0.
  const ToolRun added = tool("add --filename keys.txt --id 011");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.err.find("added key 11 "), std::string::npos) << added.err;
  const ToolRun aged = tool("check --filename keys.txt --max-age 00");
  EXPECT_NE(aged.err.find("at or past --max-age 0:"), std::string::npos)
      << aged.err;
  // 09 is not a number in octal at all, so a parser that guesses the base would stop at the 9 and
  // read 0 or report an error. Read as 9, it is above the age of keys made today, and no warning
  // appears.
  const ToolRun nine = tool("check --filename keys.txt --max-age 09");
  EXPECT_EQ(nine.status, 0) << nine.err;
  EXPECT_EQ(nine.err, "");
  // The remove left backup ~1~ and the add left ~2~, so backup 02 exists. Three are to be kept,
  // read from 03.
  const ToolRun restored =
      tool("--keep-backups 03 restore --filename keys.txt --backup 02 --yes");
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.err.find("from 'keys.txt.~2~'"), std::string::npos)
      << restored.err;
  dir.write("pass", "a file key strong enough for the tests\n");
  ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc --filekey-file pass")
                .status,
            0);
  EXPECT_EQ(tool("check --filename keys.enc --filekey-fd 007", "",
                 "7< pass")
                .status,
            0);
}

// add's id, where none is asked for: the next past every id the file, its
// retiring lines and its backups know; none past the largest there is.
// add puts the new key's lines right after the text as it was: after a line
// end it adds none, and a last line without one gets one first.
TEST_F(KeldraKeys, AddAppendsRightAfterTheLastLine) {
  const std::string key = "1;" + hex_digits(64, 7);
  for (const std::string &before : {key + "\n", key}) {
    SCOPED_TRACE(before.back() == '\n' ? "with a line end" : "without one");
    // The second round expects id 2 again although the first left a backup. That backup is the
    // text before the change, which knows key 1 alone, so the next free id is still 2.
    dir.write("keys.txt", before, 0600);
    const ToolRun r = tool("add --filename keys.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    // A match at offset 0 means that the text starts with the old line, exactly one line end and
    // then the new comment, whether or not the line end was there before.
    EXPECT_EQ(file("keys.txt").rfind(key + "\n# keldra-keys: key 2 made ", 0),
              0u)
        << file("keys.txt");
  }
}

TEST_F(KeldraKeys, AddTakesTheNextIdPastEveryIdKnown) {
  dir.write("keys.txt", "1;" + hex_digits(64, 1) + "\n5;" + hex_digits(64, 5) +
                            "\n");
  // Takes the id out of the message: 10 is the length of "added key ", and the id runs to the next
  // space. If the message is absent the result is "none", which equals no expected id.
  const auto added = [&](const std::string &args) {
    const ToolRun r = tool("add --filename keys.txt" + args);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.err.find("added key ");
    return at == std::string::npos
               ? std::string("none")
               : r.err.substr(at + 10, r.err.find(' ', at + 10) - at - 10);
  };
  EXPECT_EQ(added(""), "6");
  // remove takes the key away but leaves a line saying that 6 is retired. Using 6 again would give
  // a second key the id under which older data was written.
  ASSERT_EQ(tool("remove --filename keys.txt --id 6 --yes").status, 0);
  EXPECT_EQ(added(""), "7") << "past the retired 6";
  // Only a backup knows key 9 now.
  ASSERT_EQ(tool("add --filename keys.txt --id 9").status, 0);
  // The restore goes back to the text before key 9 and keeps the replaced text as a backup. After
  // that the file has no trace of 9, as the next line makes sure, and one of the backups does.
  ASSERT_EQ(tool("restore --filename keys.txt --yes").status, 0);
  ASSERT_EQ(file("keys.txt").find("\n9;"), std::string::npos);
  EXPECT_EQ(added(""), "10") << "past the backups' 9";
  // A key a backup's retiring line alone remembers.
  dir.write("old.txt", "1;" + hex_digits(64, 1) + "\n");
  // Written by hand so that key 8 appears nowhere as a key, just in one retiring line of the
  // backup. The next id must still be 9.
  dir.write("old.txt.~1~", "1;" + hex_digits(64, 1) +
                               "\n# keldra-keys: key 8 retired "
                               "2026-01-01T00:00:00Z by root\n");
  const ToolRun past = tool("add --filename old.txt");
  EXPECT_EQ(past.status, 0) << past.err;
  EXPECT_NE(past.err.find("added key 9 "), std::string::npos) << past.err;

  // 4294967295 is 2^32 - 1, the largest 32-bit number. Adding one would wrap around to 0, so the
  // tool must refuse; the last check shows that a free id below it can still be given by hand.
  dir.write("top.txt", "1;" + hex_digits(64, 1) + "\n4294967295;" +
                           hex_digits(64, 2) + "\n");
  const ToolRun full = tool("add --filename top.txt");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("the largest key id, 4294967295, is taken; give a "
                          "free one with --id"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(tool("add --filename top.txt --id 4294967294").status, 0);
}

// A helper program is run only from where nobody else may have put it: a
// folder or program that others may change is passed over, and named.
TEST_F(KeldraKeys, NoProgramOthersMayChangeIsRun) {
  struct Case {
    const char *what;
    unsigned folder_mode, program_mode;
    std::string changed; // what is named
  };
  for (const Case &c : {
           Case{"a folder all may write", 0777, 0755, "open"},
           Case{"a folder its group may write", 0775, 0755, "open"},
           Case{"a program all may write", 0755, 0757, "open/systemd-creds"},
           Case{"a program its group may write", 0755, 0775,
                "open/systemd-creds"},
       }) {
    SCOPED_TRACE(c.what);
    run("rm -rf '" + path("open") + "'");
    // Folder and program are made private and opened up by chmod afterwards, because the umask
    // would take the very write bits the cases are about from a mode given at creation.
    ASSERT_EQ(mkdir(path("open").c_str(), 0700), 0);
    dir.write("open/systemd-creds",
              "#!/bin/sh\ntouch '" + path("ran") + "'\nexit 1\n", 0700);
    ASSERT_EQ(chmod(path("open/systemd-creds").c_str(), c.program_mode), 0);
    ASSERT_EQ(chmod(path("open").c_str(), c.folder_mode), 0);
    const ToolRun r = tool("generate-filekey --credential-out fk.cred",
                           "PATH='" + path("open") + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("'" + path(c.changed) + "' can be changed by other "
                         "users"),
              std::string::npos)
        << r.err;
    // The status says nothing about this, since the script itself ends with 1. The missing marker
    // file is what shows that the program was not started.
    EXPECT_EQ(kind_at("ran"), "nothing") << "it ran";
    EXPECT_EQ(kind_at("fk.cred"), "nothing");
  }
}

// encrypt warns of a file key short enough to guess, below 20 bytes and
// not at them; decrypt names a file key that does not open the file.
TEST_F(KeldraKeys, ShortFileKeysAreWarnedOfAndWrongOnesNamed) {
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  // The line end is not part of the key: this file has 20 bytes and its key 19, one under the
  // limit, while the next key has exactly 20.
  dir.write("k19", "1234567890123456789\n");
  dir.write("k20", "12345678901234567890\n");
  // A file with a line end and nothing else leaves a key of length zero, which is refused. A key
  // of one byte, further down, is still taken with a warning.
  dir.write("k0", "\n");
  const ToolRun short_key =
      tool("encrypt --in keys.txt --out 19.enc --filekey-file k19");
  EXPECT_EQ(short_key.status, 0) << short_key.err;
  EXPECT_NE(short_key.err.find("warning: the file key is 19 bytes; with fewer "
                               "than 20 it can be guessed"),
            std::string::npos)
      << short_key.err;
  const ToolRun strong =
      tool("encrypt --in keys.txt --out 20.enc --filekey-file k20");
  EXPECT_EQ(strong.status, 0) << strong.err;
  EXPECT_EQ(strong.err.find("can be guessed"), std::string::npos) << strong.err;
  // The shortest there is: one byte, no line end.
  dir.write("k1", "x");
  const ToolRun one = tool("encrypt --in keys.txt --out 1.enc --filekey-file "
                           "k1");
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.err.find("warning: the file key is 1 bytes"), std::string::npos)
      << one.err;
  // Giving the key as x on the command line opens the file, so the single byte really was the
  // whole key.
  EXPECT_EQ(tool("check --filename 1.enc --filekey x").status, 0);
  const ToolRun none =
      tool("encrypt --in keys.txt --out 0.enc --filekey-file k0");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("'k0' holds no file key"), std::string::npos)
      << none.err;
  EXPECT_EQ(kind_at("0.enc"), "nothing");
  // The message expected below belongs to a decryption that fails. A wrong key gives valid padding
  // about once in 256 times, and the tool would then complain of the decrypted text instead. So
  // 19.enc must be one that k20 cannot open, still sealed under k19.
  ASSERT_TRUE(reseal_until_refused("keys.txt", "19.enc", "k19", "k20"));
  const ToolRun wrong =
      tool("decrypt --in 19.enc --out back.txt --filekey-file k20");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("can't decrypt '19.enc': wrong file key?"),
            std::string::npos)
      << wrong.err;
  EXPECT_EQ(kind_at("back.txt"), "nothing");
  ASSERT_EQ(tool("decrypt --in 19.enc --out back.txt --filekey-file k19")
                .status,
            0);
  EXPECT_EQ(file("back.txt"), file("keys.txt"));
}

// A file key's source is read up to a bound of its own, whatever names
// it, and one past that bound is refused by its size.
TEST_F(KeldraKeys, FileKeySourcesAreReadUpToTheirBounds) {
  ASSERT_TRUE(make_key_files("a file key strong enough for the tests", "--ids 1"));
  // Exactly at the 65536 bytes read from such a source, so it passes that bound and is refused by
  // the next one, the 256 bytes a file key may have. One byte more, in "big", changes which error
  // is given.
  dir.write("edge", std::string(65536, 'a'));
  dir.write("big", std::string(65537, 'a'));
  // Credentials have a larger bound of their own, 2097152 bytes, and this is one byte past it.
  dir.write("sealed", std::string(2 * 1048576 + 1, 'a'));
  struct Case {
    std::string how, err;
  };
  for (const Case &c : {
           Case{"--filekey-file edge",
                "the file key in 'edge' is longer than 256 bytes"},
           Case{"--filekey-file big",
                "'big' is 65537 bytes, more than the 65536 read here"},
           Case{"--filekey FILE:big",
                "'big' is 65537 bytes, more than the 65536 read here"},
           Case{"--filekey-fd 3 3< big",
                "descriptor 3 is 65537 bytes, more than the 65536 read here"},
           Case{"--filekey-credential sealed",
                "'sealed' is 2097153 bytes, more than the 2097152 read here"},
       }) {
    SCOPED_TRACE(c.how);
    const ToolRun r = tool("check --filename keys.enc " + c.how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "keldra-keys: " + c.err + "\n");
  }
}

// A file key on the command line is taken out of it at once: while the
// tool runs, its command line shows x's in the key's place, in both forms
// of the option; a FILE: value is no secret and stays.
TEST_F(KeldraKeys, InlineFileKeysLeaveTheCommandLineAtOnce) {
  const std::string old_key = "the old inline file key, strong enough";
  const std::string new_key = "the new inline file key, strong enough";
  ASSERT_TRUE(make_key_files(old_key, "--ids 1-2"));
  // Holds the tool's lock from outside. cat runs until its input is closed, so the lock is held
  // exactly until close_input, and the tool stands still in between, long enough for its command
  // line to be read.
  Background holder("exec flock '" + path(".keldra-keys.lock") + "' cat");
  // Starting the holder is not enough: the tool must not get the lock first, or it would finish
  // before anything could be looked at.
  ASSERT_TRUE(wait_until([&] { return holds_a_lock(holder.pid()); }));
  Background waiting(tool_exec("rekey --filename keys.enc --filekey '" +
                               old_key + "' --new-filekey='" + new_key +
                               "' --yes") +
                     " 2> '" + path("waiting.err") + "'");
  // The message shows that the tool has read its options and reached the lock. An earlier look
  // could see the command line before the keys were taken out.
  ASSERT_TRUE(wait_until([&] {
    return file("waiting.err").find("waiting for") != std::string::npos;
  })) << file("waiting.err");
  std::string shown = read_file("/proc/" + std::to_string(waiting.pid()) +
                                "/cmdline");
  // In /proc the arguments are separated by null bytes. Turning them into spaces lets the checks
  // search for an option and its value as one text.
  std::replace(shown.begin(), shown.end(), '\0', ' ');
  EXPECT_EQ(shown.find("inline file key"), std::string::npos) << shown;
  // The x's have the length of the key and end at a space, so the whole value is covered and the
  // arguments after it stay in place.
  EXPECT_NE(shown.find(" --filekey " + std::string(old_key.size(), 'x') + " "),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(" --new-filekey=" + std::string(new_key.size(), 'x') +
                       " "),
            std::string::npos)
      << shown;
  holder.close_input();
  const int status = waiting.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << file("waiting.err");
  // The tool must have kept a copy of both keys before it covered them. If it had sealed the file
  // under the x's, this check would fail.
  EXPECT_EQ(tool("check --filename keys.enc --filekey='" + new_key + "'").status,
            0);
  EXPECT_EQ(tool("check --filename keys.enc --filekey '" + old_key + "'").status,
            1);

  // The backup sealed under the old key, restored with it given inline.
  {
    Background holder2("exec flock '" + path(".keldra-keys.lock") + "' cat");
    ASSERT_TRUE(wait_until([&] { return holds_a_lock(holder2.pid()); }));
    // The message from the run before is still in this file and would end the wait at once, before
    // the new process has got that far.
    unlink(path("waiting.err").c_str());
    Background restoring(
        tool_exec("restore --filename keys.enc --filekey='" + new_key +
                  "' --backup 1 --backup-filekey '" + old_key + "' --yes") +
        " 2> '" + path("waiting.err") + "'");
    ASSERT_TRUE(wait_until([&] {
      return file("waiting.err").find("waiting for") != std::string::npos;
    })) << file("waiting.err");
    shown = read_file("/proc/" + std::to_string(restoring.pid()) + "/cmdline");
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    EXPECT_EQ(shown.find("inline file key"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" --backup-filekey " +
                         std::string(old_key.size(), 'x') + " "),
              std::string::npos)
        << shown;
    holder2.close_input();
    EXPECT_EQ(restoring.wait(), 0) << file("waiting.err");
  }

  dir.write("new", new_key + "\n");
  Background again("exec flock '" + path(".keldra-keys.lock") + "' cat");
  ASSERT_TRUE(wait_until([&] { return holds_a_lock(again.pid()); }));
  unlink(path("waiting.err").c_str());
  // Here the option names a file and the key does not appear, so the command line must be left as
  // it was given.
  Background by_file(tool_exec("add --filename keys.enc --filekey FILE:new") +
                     " 2> '" + path("waiting.err") + "'");
  ASSERT_TRUE(wait_until([&] {
    return file("waiting.err").find("waiting for") != std::string::npos;
  })) << file("waiting.err");
  shown = read_file("/proc/" + std::to_string(by_file.pid()) + "/cmdline");
  // The length is given because a plain string would end at the first null byte. The 19 bytes are
  // 9 for the option, a null, 8 for the value and the literal's own ending null, so FILE:new must
  // be the complete argument.
  EXPECT_NE(shown.find(std::string("--filekey\0FILE:new", 19)),
            std::string::npos);
  again.close_input();
  EXPECT_EQ(by_file.wait(), 0) << file("waiting.err");
}

// A signal ends a change by itself, so the caller sees it and not a
// success; one the caller ignored (nohup, a background job) stays ignored,
// and the change goes on.
TEST_F(KeldraKeys, SignalsEndTheToolButThoseTheCallerIgnoredDoNot) {
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  const std::string lock = path(".keldra-keys.lock");
  struct Case {
    int signal;
    std::string ignored; // the shell's trap before the tool
  };
  for (const Case &c : {Case{SIGHUP, ""}, Case{SIGINT, ""}, Case{SIGQUIT, ""},
                        Case{SIGHUP, "HUP"}, Case{SIGINT, "INT"}}) {
    SCOPED_TRACE(strsignal(c.signal) + std::string(" ") + c.ignored);
    const std::string before = file("keys.txt");
    unlink(path("waiting.err").c_str());
    Background holder("exec flock '" + lock + "' cat");
    ASSERT_TRUE(wait_until([&] { return holds_a_lock(holder.pid()); }));
    // Signals set to be ignored stay so through exec, which is how the shell's trap reaches the
    // tool. exec also keeps the process id, so the signal goes to the tool and not to a shell
    // around it.
    Background waiting(
        (c.ignored.empty() ? "" : "trap '' " + c.ignored + "; ") +
        tool_exec("add --filename keys.txt") + " 2> '" + path("waiting.err") +
        "'");
    ASSERT_TRUE(wait_until([&] {
      return file("waiting.err").find("waiting for") != std::string::npos;
    })) << file("waiting.err");
    // Sent while the lock is still held by the other process, so the change cannot have been made
    // yet. The release in the next line lets a tool that ignores the signal go on.
    waiting.signal(c.signal);
    holder.close_input();
    const int status = waiting.wait();
    if (c.ignored.empty()) {
      // The wait status must say that the signal ended the process. Catching it and returning a
      // plain exit status would not satisfy this.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
          << "wait status " << status << ": " << file("waiting.err");
      EXPECT_EQ(file("keys.txt"), before);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "wait status " << status << ": " << file("waiting.err");
      EXPECT_NE(file("keys.txt"), before) << "the key was not added";
    }
  }

  // The same while an edit's copy is there to be removed: the editor adds
  // a key, says so, and waits to be let go.
  ASSERT_EQ(mkfifo(path("go").c_str(), 0600), 0);
  dir.write("editor.sh",
            "#!/bin/sh\necho '9;" + hex_digits(64, 9) + "' >> \"$1\"\n"
            "echo ready > '" + path("ready") + "'\nread go < '" + path("go") +
                "'\n",
            0755);
  for (const std::string ignored : {"", "HUP"}) {
    SCOPED_TRACE("trap '' " + ignored);
    const std::string before = file("keys.txt");
    // The file "ready" shows that the editor has made its change. One from the round before would
    // let the signal go out too early.
    unlink(path("ready").c_str());
    Background editing(
        (ignored.empty() ? "" : "trap '' " + ignored + "; ") +
        tool_exec("edit --filename keys.txt --yes",
                  "EDITOR='" + path("editor.sh") + "' VISUAL=") +
        " > /dev/null 2> '" + path("edit.err") + "'");
    ASSERT_TRUE(wait_until([&] { return !file("ready").empty(); }))
        << file("edit.err");
    editing.signal(SIGHUP);
    {
      // Never blocks: the editor reads the line whenever it is there.
      const int go = open(path("go").c_str(), O_RDWR);
      ASSERT_GE(go, 0);
      ASSERT_EQ(write(go, "\n", 1), 1);
      // The pipe is still open on this side while waiting. Closing it earlier could throw the line
      // away before the editor had read it, and the editor would then wait for good.
      const int status = editing.wait();
      close(go);
      if (ignored.empty()) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP)
            << "wait status " << status << ": " << file("edit.err");
        EXPECT_EQ(file("keys.txt"), before);
        // The copy holds keys in plain text, so the tool must remove it before it lets the signal
        // end it.
        EXPECT_EQ(in_runtime(), "") << "the copy is left";
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "wait status " << status << ": " << file("edit.err");
        EXPECT_NE(file("keys.txt").find("\n9;"), std::string::npos)
            << "the edit was not installed";
      }
    }
  }
}

// Ctrl-C at the prompt ends the tool by it, with echo back on; a hang-up
// the caller ignored is ignored there too.
TEST_F(KeldraKeys, ThePromptPutsTheTerminalBackWhenItIsInterrupted) {
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  dir.write("pass", "a file key strong enough for the tests\n");
  ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc --filekey-file pass")
                .status,
            0);
  // The steps wait for the prompt, note the echo state, send the interrupt and note the state
  // again after the end. "signal=2" means that SIGINT itself ended the tool, so a shell calling it
  // also sees an interrupt.
  const std::string interrupted =
      at_terminal("expect:File\\ key\\ for echo intr ended echo",
                  "check --filename keys.enc");
  EXPECT_NE(interrupted.find("echo=off\necho=on\nsignal=2\n"),
            std::string::npos)
      << interrupted;
  EXPECT_EQ(interrupted.find("accepted"), std::string::npos) << interrupted;

  // The shell ignores the hang-up before it becomes the tool. Echo must still be off after the
  // signal, because the prompt goes on and the key is typed just then.
  const std::string hung_up = at_terminal(
      "expect:File\\ key\\ for hup echo "
      "'send:a file key strong enough for the tests\\n'",
      "check --filename keys.enc", "",
      "sh -c 'trap \"\" HUP; exec \"$0\" \"$@\"'");
  EXPECT_NE(hung_up.find("accepted: 2 keys"), std::string::npos) << hung_up;
  EXPECT_NE(hung_up.find("echo=off\nexit=0\n"), std::string::npos)
      << hung_up;

  // The end of input after a stop and a continue ends the prompt as it
  // would have before them.
  const std::string ended = at_terminal(
      "expect:File\\ key\\ for stop cont eof ended echo",
      "check --filename keys.enc");
  EXPECT_NE(ended.find("keldra-keys: no file key was typed; nothing was "
                       "done"),
            std::string::npos)
      << ended;
  EXPECT_NE(ended.find("echo=on\nexit=1\n"), std::string::npos) << ended;
}

// A new file key typed at the terminal is typed twice, and taken only when
// the two are the same and not empty.
TEST_F(KeldraKeys, ANewFileKeyIsTypedTwiceAtThePrompt) {
  ASSERT_EQ(tool("generate --ids 1-2 --out keys.txt").status, 0);
  const std::string key = "a file key typed at the terminal, twice";
  struct Case {
    std::string what, steps;
    std::string says;
  };
  // The first pair differs in length; the second differs in its last character alone, so comparing
  // lengths or beginnings would not be enough. The accepted case has to be last, since it creates
  // the keys.enc whose absence the others check.
  for (const Case &c : {
           Case{"two that differ",
                "'send:" + key + "\\n' 'expect:The same file key again: ' "
                "'send:" + key + "!\\n'",
                "the two file keys differ; nothing was done"},
           Case{"two of one length that differ",
                "'send:" + key + "\\n' 'expect:The same file key again: ' "
                "'send:" + key.substr(0, key.size() - 1) + "E\\n'",
                "the two file keys differ; nothing was done"},
           Case{"an empty one", "'send:\\n'",
                "the file key typed is empty; nothing was done"},
           Case{"none at all", "eof", "no file key was typed; nothing was done"},
           Case{"the same twice",
                "'send:" + key + "\\n' 'expect:The same file key again: ' "
                "'send:" + key + "\\n'",
                "exit=0"},
       }) {
    SCOPED_TRACE(c.what);
    const std::string shown =
        at_terminal("'expect:File key for' " + c.steps,
                    "encrypt --in keys.txt --out keys.enc");
    EXPECT_NE(shown.find("File key for the new keys.enc: "),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
    // The key must not show up on the terminal in any case, including those where the two entries
    // differ.
    EXPECT_EQ(shown.find(key), std::string::npos) << "echoed: " << shown;
    // The text a case expects also tells the kinds apart: anything but "exit=0" is a refusal,
    // which must end with status 1 and write no file.
    if (c.says != "exit=0") {
      EXPECT_NE(shown.find("exit=1"), std::string::npos) << shown;
      EXPECT_EQ(kind_at("keys.enc"), "nothing");
    }
  }
  // Opened with the key as a plain string, which shows that the line end typed after it did not
  // become part of the key.
  EXPECT_TRUE(keyfile::open_container(file("keys.enc"), key));
}

} // namespace
} // namespace keldra_test
