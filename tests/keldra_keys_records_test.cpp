// Key files that remember: a backup before every change, labels and ages in
// comment lines the plugin skips, and an audit trail of every change.
#include "tests/support/tool_runner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace keldra_test {
namespace {

class KeldraKeysRecords : public ToolTest {
protected:
  void SetUp() override {
    dir.write("pass", "the records file key, long enough\n");
    ASSERT_EQ(tool("generate --ids 1-3 --out keys.txt --label 'first keys'")
                  .status,
              0);
    ASSERT_EQ(
        tool("encrypt --in keys.txt --out keys.enc --filekey-file pass").status,
        0);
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
};

TEST_F(KeldraKeysRecords, EveryChangeLeavesOneBackupAndTheOldestFallsOff) {
  const std::string key = "--filekey-file pass";
  std::vector<std::string> versions = {file("keys.enc")};
  for (const std::string &command : std::vector<std::string>{
           "add --filename keys.enc " + key,
        "remove --filename keys.enc --id 4 --yes " + key,
        "rekey --filename keys.enc " + key + " --new-filekey-file pass2 --yes",
        "encrypt --in keys.txt --out keys.enc --force --filekey-file pass"}) {
    SCOPED_TRACE(command);
    if (command.find("rekey") != std::string::npos)
      dir.write("pass2", "a second file key, long enough too\n");
    ASSERT_EQ(tool(command).status, 0);
    versions.push_back(file("keys.enc"));
    // The newest backup is the file as it was before this command.
    EXPECT_TRUE(file("keys.enc.1") == versions[versions.size() - 2]);
  }
  // Three kept by default: the first version fell off.
  EXPECT_TRUE(file("keys.enc.3") == versions[1]);
  EXPECT_FALSE(exists("keys.enc.4"));
  const std::string newest = file("keys.enc.1");
  ASSERT_EQ(tool("add --filename keys.enc --filekey-file pass --backups 0")
                .status,
            0);
  EXPECT_TRUE(file("keys.enc.1") == newest) << "none kept with 0";

  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("keys.enc").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path("keys.enc").c_str(), 0640), 0);
    ASSERT_EQ(tool("add --filename keys.enc --filekey-file pass").status, 0);
    struct stat st;
    ASSERT_EQ(stat(path("keys.enc.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST_F(KeldraKeysRecords, RestorePutsBackABackupByteForByteOnlyIfItLoads) {
  const std::string before = file("keys.enc");
  ASSERT_EQ(tool("add --filename keys.enc --filekey-file pass").status, 0);
  const ToolRun shown = tool("restore --filename keys.enc --filekey-file pass",
                             "", "< /dev/null");
  EXPECT_EQ(shown.status, 1) << "no yes and no terminal";
  EXPECT_NE(shown.err.find("removed key 4"), std::string::npos) << shown.err;
  ASSERT_EQ(
      tool("restore --filename keys.enc --filekey-file pass --yes").status, 0);
  EXPECT_EQ(file("keys.enc"), before);

  dir.write("keys.enc.1", "2;" + hex_digits(32) + "\n"); // no system key
  const std::string now = file("keys.enc");
  const ToolRun broken =
      tool("restore --filename keys.enc --filekey-file pass --yes");
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("System key id 1 is missing"), std::string::npos);
  EXPECT_EQ(file("keys.enc"), now);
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

  // A key line written by hand has no date: --max-age speaks of the others.
  dir.write("mixed.txt", file("keys.txt") + "9;" + hex_digits(32) + "\n");
  const ToolRun aged = tool("check --filename mixed.txt --max-age 0");
  EXPECT_EQ(aged.status, 0);
  for (int id : {1, 2, 3})
    EXPECT_NE(aged.err.find("key " + std::to_string(id) + " was made"),
              std::string::npos);
  EXPECT_EQ(aged.err.find("key 9 was made"), std::string::npos);
  EXPECT_NE(tool("list --filename mixed.txt --no-legend").out.find("unknown"),
            std::string::npos);
  EXPECT_EQ(tool("check --filename mixed.txt --max-age 0 --strict").status, 1);

  // The comments change nothing the server serves.
  ASSERT_EQ(run("grep -v '^#' '" + path("keys.txt") + "' > '" +
                path("bare.txt") + "'"),
            0);
  EXPECT_EQ(tool("diff keys.txt bare.txt").status, 0);
  EXPECT_EQ(tool("check --filename bare.txt").status, 0);
}

TEST_F(KeldraKeysRecords, EachChangeIsRecordedWithoutAKey) {
  const std::string log = "--audit-log audit.log ";
  for (const std::string &command : std::vector<std::string>{
           "add --filename keys.enc --filekey-file pass " + log,
        "remove --filename keys.enc --filekey-file pass --id 2 --yes " + log,
        "generate --ids 1-2 --out keys.txt --force " + log}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(tool(command).status, 0);
  }
  EXPECT_EQ(python("audit.log",
                   "print([(r[\"command\"], r[\"added\"], r[\"removed\"], "
                   "r[\"changed\"], len(r[\"old_sha256\"]), "
                   "len(r[\"new_sha256\"])) for r in map(json.loads, "
                   "open(sys.argv[1]))])"),
            "[('add', [4], [], [], 64, 64), ('remove', [], [2], [], 64, 64), "
            "('generate', [], [3], [1, 2], 64, 64)]");
  const std::string keys = file("keys.txt");
  EXPECT_EQ(file("audit.log").find(keys.substr(keys.find("\n1;") + 3, 16)),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path("audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A record that cannot be written stops the change.
  const std::string before = file("keys.enc");
  mkdir(path("folder").c_str(), 0700);
  const ToolRun r = tool("add --filename keys.enc --filekey-file pass "
                         "--audit-log folder");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("audit log"), std::string::npos) << r.err;
  EXPECT_EQ(file("keys.enc"), before);
}

} // namespace
} // namespace keldra_test
