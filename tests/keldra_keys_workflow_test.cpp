// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The life of a key file through keldra-keys, as operators live it: a new
// file key, an edit, a retired key, a review with diff, the warnings of
// check, output for scripts, and the manual page.
#include "tests/support/tool_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include "keyfile/container.h"

namespace keldra_test {
namespace {

constexpr char FILE_KEY[] = "the workflow file key, long enough";

// SetUp runs before each test, so keys.txt, keys.enc and pass are made anew and a test may change
// them freely. Within one test, each step sees what the steps before it left.
class KeldraKeysWorkflow : public ToolTest {
protected:
  void SetUp() override { ASSERT_TRUE(make_key_files(FILE_KEY, "--ids 1-4")); }
  // The plaintext of keys.enc under `key`, or empty.
  std::string opened(const std::string &name, const std::string &key) {
    // A container that does not open and one that holds an empty text both give "", so a caller
    // that compares texts must first assert that the result is not empty.
    auto text = keyfile::open_container(file(name), key);
    return text ? std::string(text->view()) : "";
  }
  // A field of JSON output, as python3 reads it.
  std::string json_field(const std::string &json, const std::string &expr) {
    dir.write("out.json", json);
    const std::string out = path("field");
    // expr stands inside the single quotes of the shell command, so it may hold double quotes but
    // no single one. Expressions with commas become arguments of print, which parts them with one
    // space, as in "True [] None". Python's errors go to the same file and so into the returned
    // text.
    if (run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
            "print(" + expr + ")' '" + path("out.json") + "' > '" + out +
            "' 2>&1") != 0)
      return "invalid JSON: " + file("field") + json;
    std::string value = file("field");
    if (!value.empty() && value.back() == '\n')
      value.pop_back();
    return value;
  }
  // An EDITOR that runs `script` (sh, the file in $1) on the file.
  std::string editor(const std::string &script) {
    dir.write("editor.sh", "#!/bin/sh\n" + script + "\n", 0755);
    // The text is shell assignments that tool() takes as its second argument. The empty VISUAL
    // keeps an editor set in the tester's own environment from being used in place of this one.
    return "EDITOR='" + path("editor.sh") + "' VISUAL=";
  }
};

TEST_F(KeldraKeysWorkflow, RekeyGivesTheFileANewKeyAndTheSameKeys) {
  const std::string before = file("keys.enc");
  const std::string text = opened("keys.enc", FILE_KEY);
  ASSERT_FALSE(text.empty());

  // With /dev/null as input there is nobody to ask, so without --yes the command must stop. It has
  // to leave the sealed bytes as they were and no new.key behind.
  const ToolRun asked = tool("rekey --filename keys.enc --filekey-file pass "
                             "--new-filekey FILE:new.key",
                             "", "< /dev/null");
  EXPECT_EQ(asked.status, 1) << "no yes and no terminal";
  EXPECT_EQ(file("keys.enc"), before);
  EXPECT_FALSE(access(path("new.key").c_str(), F_OK) == 0)
      << "the new file key goes with the refusal";

  const ToolRun r = tool("rekey --filename keys.enc --filekey-file pass "
                         "--new-filekey FILE:new.key --yes");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(path("new.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tool("check --filename keys.enc --filekey-file pass").status, 1)
      << "the old file key no longer opens it";
  EXPECT_EQ(tool("check --filename keys.enc --filekey-file new.key").status, 0);
  // A container begins with the eight bytes Salted__, and its salt is the next eight. A rekey must
  // draw a new salt, not seal the text again under the old one.
  EXPECT_NE(file("keys.enc").substr(8, 8), before.substr(8, 8)) << "salt";
  // The openssl command reads the file apart from the tool, which shows that it is still in the
  // format of openssl enc, with a key derived with SHA-1. file: takes the password from the first
  // line of new.key.
  EXPECT_EQ(run("cd '" + dir.path() +
                "' && openssl enc -d -aes-256-cbc -md sha1 -pass "
                "file:new.key -in keys.enc -out back.txt 2>/dev/null"),
            0);
  EXPECT_EQ(file("back.txt"), text);
  EXPECT_EQ(tool("diff keys.txt keys.enc --new-filekey-file new.key").status,
            0)
      << "the same ids with the same keys";

  // Back to plain only when asked in so many words: without a new file
  // key or --to-plain, the command line lacks what it must give.
  EXPECT_EQ(tool("rekey --filename keys.enc --filekey-file new.key --yes")
                .status,
            2);
  ASSERT_EQ(tool("rekey --filename keys.enc --filekey-file new.key "
                 "--to-plain --yes")
                .status,
            0);
  EXPECT_EQ(file("keys.enc"), text);
}

// The cases work one after another on the same keys.enc, so their order counts. Key 9 from the
// second stays in the file, and the refused change of key 3 must leave the old key there, or the
// same change with --yes would have nothing left to do.
TEST_F(KeldraKeysWorkflow, EditInstallsOnlyWhatTheServerLoadsAndWhatWasAgreed) {
  const std::string key3 = "3;" + hex_digits(64, 3);
  struct Case {
    const char *what;
    std::string script;
    std::string options;
    int status;
    std::string says;
    bool changed;
  };
  for (const Case &c : {
           Case{"leaves it alone", "true", "", 0, "no change", false},
           Case{"appends a key",
                "echo '9;" + hex_digits(32, 9) + "' >> \"$1\"", "", 0,
                "added key 9", true},
           Case{"breaks it", "echo '10;zz' >> \"$1\"", "", 1,
                "Invalid key at", false},
           Case{"changes a key without a yes",
                "sed -i 's/^3;.*/" + key3 + "/' \"$1\"", "", 1,
                "changed key 3", false},
           Case{"changes a key with a yes",
                "sed -i 's/^3;.*/" + key3 + "/' \"$1\"", "--yes", 0,
                "changed key 3", true},
           Case{"the editor fails", "exit 3", "", 1, "editor", false},
       }) {
    SCOPED_TRACE(c.what);
    const std::string before = file("keys.enc");
    // Input from /dev/null cannot answer a question. A key added needs no yes and goes in, but a
    // changed key does, so that case ends with status 1 although the new text itself would load.
    const ToolRun r =
        tool("edit --filename keys.enc --filekey-file pass " + c.options,
             editor(c.script), "< /dev/null");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The sealed bytes are compared, not the text. Sealing the same text again under a new salt
    // would change them, so an edit without a change must leave the file unsealed and unwritten.
    EXPECT_EQ(file("keys.enc") != before, c.changed);
    EXPECT_TRUE(keyfile::is_container(file("keys.enc")));
    // No copy of the text is left in the memory folder it used.
    EXPECT_EQ(in_runtime(), "");
  }
  EXPECT_NE(opened("keys.enc", FILE_KEY).find(key3), std::string::npos);
}

TEST_F(KeldraKeysWorkflow, RemoveRetiresEveryLineOfAKeyButNeverTheSystemKey) {
  // Key 2 on two lines: with only the last gone, the first would win again.
  const std::string text = file("keys.txt") + "2;" + hex_digits(32, 22) + "\n";
  dir.write("keys.txt", text);
  const ToolRun system = tool("remove --filename keys.txt --id 1 --yes");
  EXPECT_EQ(system.status, 1);
  EXPECT_NE(system.err.find("system key"), std::string::npos);
  EXPECT_EQ(tool("remove --filename keys.txt --id 2", "", "< /dev/null").status,
            1)
      << "no yes and no terminal";
  EXPECT_EQ(file("keys.txt"), text);
  const ToolRun r = tool("remove --filename keys.txt --id 2 --yes");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("can never be read again"), std::string::npos);
  // The newline in the pattern ties the 2 to the start of a line, so an id such as 12 would not
  // match. Nothing found means that both lines went.
  EXPECT_EQ(file("keys.txt").find("\n2;"), std::string::npos);
  EXPECT_EQ(file("keys.txt").find("# keldra-keys: key 2 made"),
            std::string::npos)
      << "its comment line goes with it";
  EXPECT_NE(file("keys.txt").find("# keldra-keys: key 2 retired "),
            std::string::npos)
      << "a line retires its id";
  EXPECT_NE(file("keys.txt").find("# keldra-keys: key 3 "), std::string::npos);
  EXPECT_EQ(tool("list --filename keys.txt --no-legend").out,
            "         1   256        0d  \n         3   256        0d  \n"
            "         4   256        0d  \n");
  // An encrypted file stays encrypted.
  ASSERT_EQ(tool("remove --filename keys.enc --filekey-file pass --id 4 --yes")
                .status,
            0);
  EXPECT_TRUE(keyfile::is_container(file("keys.enc")));

  // No id that was a key's is given again: not one remove retired, nor one
  // that a backup holds (a key an edit removed).
  struct Case {
    std::string command;
    int status;
    std::string says;
  };
  const std::string key = " --filename keys.enc --filekey-file pass";
  // These go on from the removals above and from one another. Id 4 is retired in keys.enc, so add
  // goes to 5 though 3 is the highest key left. The edit then drops key 5, and the next add goes
  // to 6, because a backup still holds 5. Asking for 4, 2 or 5 by number is refused, and the
  // message says where the earlier use was found.
  for (const Case &c : {
           Case{"add" + key, 0, "added key 5"},
           Case{"add --id 4" + key, 1, "key id 4 was a key's before (retired"},
           Case{"add --id 2 --filename keys.txt", 1,
                "key id 2 was a key's before (retired"},
           Case{"edit --yes" + key, 0, "removed key 5"},
           Case{"add" + key, 0, "added key 6"},
           Case{"add --id 5" + key, 1, "(in the backup 'keys.enc.~"},
       }) {
    SCOPED_TRACE(c.command);
    const ToolRun added = tool(c.command, editor("sed -i '/^5;/d' \"$1\""),
                               "< /dev/null");
    EXPECT_EQ(added.status, c.status) << added.err;
    EXPECT_NE(added.err.find(c.says), std::string::npos) << added.err;
  }

  // A comment of another key that stood before the removed line stays
  // apart from that key: it is no comment of key 2's.
  dir.write("mixed.txt",
            "1;" + hex_digits(64, 1) +
                "\n# keldra-keys: key 2 made 2020-01-01T00:00:00Z by root, "
                "label \"old\"\n5;" + hex_digits(64, 5) + "\n2;" +
                hex_digits(64, 2) + "\n");
  // With key 5 gone, the comment about key 2 would stand right above key 2 and pass for its own,
  // giving it an age counted from 2020. The age "unknown" in the list below shows that it does
  // not.
  ASSERT_EQ(tool("remove --filename mixed.txt --id 5 --yes").status, 0);
  EXPECT_EQ(tool("list --filename mixed.txt --no-legend").out,
            "         1   256   unknown  \n         2   256   unknown  \n");
}

TEST_F(KeldraKeysWorkflow, DiffNamesEachKindOfChangeAndExitsAsDiffDoes) {
  const std::string text = file("keys.txt");
  // Gives the whole line of an id with its line end, so that erasing it leaves no empty line. The
  // id must be on a line after the first, as the search begins at a newline. If "2;ab" starts at
  // offset 10, its newline is at 14 and 5 characters are returned.
  auto line_of = [&](int id) {
    const std::string head = "\n" + std::to_string(id) + ";";
    const size_t at = text.find(head) + 1;
    return text.substr(at, text.find('\n', at) + 1 - at);
  };
  std::string changed = text;
  changed.erase(changed.find(line_of(2)), line_of(2).size());       // removed
  changed.replace(changed.find(line_of(3)), line_of(3).size(),
                  "3;" + hex_digits(64, 33) + "\n");                 // changed
  changed.replace(changed.find(line_of(4)), line_of(4).size(),
                  "4;" + hex_digits(32, 44) + "\n");                 // resized
  changed += "7;" + hex_digits(48, 7) + "\n";                        // added
  dir.write("new.txt", changed);

  const ToolRun same = tool("diff keys.txt keys.enc --new-filekey-file pass");
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "");
  const ToolRun r = tool("diff keys.txt new.txt");
  EXPECT_EQ(r.status, 1);
  // The kinds come in the order added, removed, changed, resized, whatever the order in the files:
  // key 7 is the last line of new.txt and still first here. The closing line about lost data is
  // there for the removed and changed keys.
  EXPECT_EQ(r.out, "added key 7 (192 bits)\nremoved key 2 (256 bits)\n"
                   "changed key 3 (its bytes differ)\n"
                   "changed key 4 (256 bits to 128 bits)\n"
                   "data encrypted under a removed or changed key cannot be "
                   "read after the change\n");
  EXPECT_EQ(r.out.find(hex_digits(64, 33).substr(0, 8)), std::string::npos);
  // As with diff, 0 means no difference, 1 a difference and 2 trouble, so a script can tell a
  // missing file from a changed one.
  EXPECT_EQ(tool("diff keys.txt missing.txt").status, 2);

  const std::string json = tool("diff keys.txt new.txt --json").out;
  // Resized keys have a list of their own in JSON, while the plain output calls them changed. This
  // check reads the values; the search after it pins the order of members and the spacing too.
  EXPECT_EQ(json_field(json, "d[\"same\"], [c[\"id\"] for c in d[\"added\"]], "
                             "[c[\"id\"] for c in d[\"removed\"]], "
                             "[c[\"id\"] for c in d[\"changed\"]], "
                             "[(c[\"old_bits\"], c[\"new_bits\"]) for c in "
                             "d[\"resized\"]]"),
            "False [7] [2] [3] [(256, 128)]");
  // Each kind with the lengths it has, as scripts read them.
  EXPECT_NE(json.find("\"added\":[{\"id\":7,\"new_bits\":192}],"
                      "\"removed\":[{\"id\":2,\"old_bits\":256}],"
                      "\"changed\":[{\"id\":3,\"old_bits\":256,"
                      "\"new_bits\":256}],\"resized\":[{\"id\":4,"
                      "\"old_bits\":256,\"new_bits\":128}]"),
            std::string::npos)
      << json;

  // Keys added lose no data; the same keys in capitals are the same keys;
  // a change the other way is named the other way.
  dir.write("more.txt", text + "7;" + hex_digits(48, 7) + "\n8;" +
                            hex_digits(32, 8) + "\n");
  const ToolRun added = tool("diff keys.txt more.txt");
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.out, "added key 7 (192 bits)\nadded key 8 (128 bits)\n");
  std::string upper = text;
  // toupper raises the comment lines along with the hex digits, so the files differ in their
  // comments as well, and that must not count either. The cast is needed because toupper is
  // undefined for a negative char.
  for (char &c : upper)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  dir.write("upper.txt", upper);
  const ToolRun cased = tool("diff keys.txt upper.txt");
  EXPECT_EQ(cased.status, 0) << cased.out;
  EXPECT_EQ(cased.out, "");
  const ToolRun back = tool("diff more.txt keys.txt");
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(back.out, "removed key 7 (192 bits)\nremoved key 8 (128 bits)\n"
                      "data encrypted under a removed or changed key cannot "
                      "be read after the change\n");
  EXPECT_EQ(json_field(tool("diff keys.txt upper.txt --json").out,
                       "d[\"same\"], d[\"added\"], d[\"error\"]"),
            "True [] None");
}

TEST_F(KeldraKeysWorkflow, CheckWarnsBeforeDataIsLost) {
  const std::string h32 = hex_digits(32, 5), h64 = hex_digits(64, 6);
  dir.write("repeated.txt", "1;" + h32 + "\n5;" + h32 + "\n5;" + h32 +
                                "\n6;" + h32 + "\n6;" + h64 + "\n");
  dir.write("system.txt", "1;" + h32 + "\n1;" + h64 + "\n");
  dir.write("crlf.key", std::string(FILE_KEY) + "\r\n");
  for (const char *blank : {" ", "\t", "\r"})
    dir.write(std::string("blank") + (blank[0] == ' '    ? "-space"
                                      : blank[0] == '\t' ? "-tab"
                                                         : "-cr") +
                  ".txt",
              "1;" + h32 + "\n" + blank);
  dir.write("blank-ended.txt", "1;" + h32 + "\n \t\r\n");
  mkdir(path("folder").c_str(), 0755);
  struct Case {
    const char *what;
    std::string options;
    int status;
    std::string says;
  };
  // A warning leaves the status at 0, and --strict makes it 1; repeated.txt is checked both ways.
  // The file key ending in CR LF still opens keys.enc, so these two bytes are not taken as part of
  // the file key.
  for (const Case &c : {
           Case{"an id on two lines, the same key",
                "--filename repeated.txt", 0,
                "key 5 is on lines 2 and 3; the server takes line 3, the same "
                "key each time"},
           Case{"an id on two lines, keys that differ",
                "--filename repeated.txt", 0,
                "key 6 is on lines 4 and 5; the server takes line 5, and the "
                "keys differ"},
           Case{"the system key replaced", "--filename system.txt", 0,
                "the system key, id 1, is replaced by line 2"},
           Case{"a file-key file ending in CR LF",
                "--filename keys.enc --filekey FILE:crlf.key", 0,
                "ends in CR LF"},
           Case{"no file key for an encrypted file", "--filename keys.enc", 1,
                "is encrypted; give its file key"},
           Case{"a folder as file-key file",
                "--filename keys.enc --filekey FILE:folder", 1,
                "is a folder, not a regular file"},
           Case{"strict about a warning", "--filename repeated.txt --strict",
                1, "key 5 is on lines"},
           // refused as the server refuses it, and the case named
           Case{"a space after the last line end", "--filename blank-space.txt",
                1, "the last line of 'blank-space.txt', line 2, holds only "
                   "blanks and no line end"},
           Case{"a tab after the last line end", "--filename blank-tab.txt", 1,
                "line 2, holds only blanks and no line end"},
           Case{"a CR after the last line end", "--filename blank-cr.txt", 1,
                "line 2, holds only blanks and no line end"},
           Case{"blanks before a line end", "--filename blank-ended.txt", 0,
                "accepted"},
       }) {
    SCOPED_TRACE(c.what);
    const ToolRun r = tool("check " + c.options, "", "< /dev/null");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << r.err;
    if (std::string(c.what) == "a folder as file-key file") {
      EXPECT_EQ(r.err.find("chmod"), std::string::npos) << "not for a folder";
    }
  }
  const ToolRun encrypted =
      tool("encrypt --in keys.enc --out twice.enc --filekey-file pass");
  EXPECT_EQ(encrypted.status, 1);
  EXPECT_NE(encrypted.err.find("encrypted already"), std::string::npos);

  // Giving a file to another user takes root's rights, so these checks of ownership are passed
  // over for other testers.
  if (geteuid() == 0) {
    const ToolRun owner =
        tool("check --filename keys.txt --server-user nobody");
    EXPECT_NE(owner.err.find("not by nobody, the server's user"), std::string::npos);
    EXPECT_NE(owner.err.find("chown nobody 'keys.txt'"), std::string::npos);
    // Two owners: the advice names the server's user where it is given,
    // else both ways, and never the other way round beside it.
    ASSERT_EQ(chown(path("pass").c_str(), 65534, 65534), 0);
    struct Advice {
      std::string options, says, never;
    };
    // pass now belongs to nobody and keys.enc to root. With the server's user known, one command
    // is right; without it, there is one way for each of the two owners. The last field holds a
    // command that would not fit the case.
    for (const Advice &a : {
             Advice{" --server-user nobody", "chown nobody 'keys.enc'",
                    "chown root"},
             Advice{"", "chown root 'pass' if the server runs as root, or "
                        "chown nobody 'keys.enc' if it runs as nobody",
                    "chown nobody 'pass'"},
         }) {
      SCOPED_TRACE(a.options);
      const ToolRun r =
          tool("check --filename keys.enc --filekey-file pass" + a.options);
      EXPECT_NE(r.err.find(a.says), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(a.never), std::string::npos) << r.err;
    }
    // A key file of other names is never given away, as a chown would give
    // its other names too: one way is left.
    ASSERT_EQ(link(path("keys.enc").c_str(), path("other.enc").c_str()), 0);
    // A hard link is a second name of the same file, and the owner belongs to the file, so a chown
    // of keys.enc would reach other.enc too. Only the way through pass is left.
    const ToolRun linked =
        tool("check --filename keys.enc --filekey-file pass");
    EXPECT_NE(linked.err.find(": chown root 'pass' if the server runs as "
                              "root (--server-user USER says which)"),
              std::string::npos)
        << linked.err;
    EXPECT_EQ(linked.err.find("chown nobody 'keys.enc'"), std::string::npos)
        << linked.err;
    // Both of other names: no chown is a way, and none is given; the file
    // key's alone: the key file's is the one way.
    ASSERT_EQ(link(path("pass").c_str(), path("other.pass").c_str()), 0);
    const ToolRun both = tool("check --filename keys.enc --filekey-file pass");
    // The newline right after the last word matters: it shows that the sentence ends there, with
    // no chown added.
    EXPECT_NE(both.err.find("the key file 'keys.enc' is owned by root and its "
                            "file-key file 'pass' by nobody; the server reads "
                            "both as one user, so both must be its own\n"),
              std::string::npos)
        << both.err;
    ASSERT_EQ(unlink(path("other.enc").c_str()), 0);
    // With other.enc gone, keys.enc has one name again while pass keeps two, so the advice turns
    // round.
    const ToolRun key_linked =
        tool("check --filename keys.enc --filekey-file pass");
    EXPECT_NE(key_linked.err.find(
                  "so both must be its own: chown nobody 'keys.enc' if it "
                  "runs as nobody (--server-user USER says which)\n"),
              std::string::npos)
        << key_linked.err;
  }
}

TEST_F(KeldraKeysWorkflow, JsonForScriptsAndPlainOutputForPeople) {
  const ToolRun r =
      tool("check --filename keys.enc --filekey-file pass --json");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(json_field(r.out, "d[\"accepted\"], [k[\"id\"] for k in d[\"keys\"]], "
                              "{k[\"bits\"] for k in d[\"keys\"]}, "
                              "d[\"system_key\"], d[\"warnings\"], d[\"reports\"]"),
            "True [1, 2, 3, 4] {256} True [] []");
  const std::string text = file("keys.txt");
  // The search finds the newline before key 1 and skips it, the 1 and the semicolon, to take the
  // first 16 digits of the key.
  EXPECT_EQ(r.out.find(text.substr(text.find("\n1;") + 3, 16)),
            std::string::npos)
      << "no key bytes";
  dir.write("bad.txt", "1;" + hex_digits(30) + "\n");
  const ToolRun bad = tool("list --filename bad.txt --json");
  EXPECT_EQ(bad.status, 1);
  // A refused file still gives JSON, with the report in it. 30 digits are 15 bytes, which is no
  // key length; the key starts at column 3, so the column just after it is 33.
  EXPECT_EQ(json_field(bad.out, "d[\"accepted\"], d[\"reports\"]"),
            "False ['[ERROR] Invalid key at bad.txt line 1, column 33']");

  dir.write("one.txt", "1;" + hex_digits(32) + "\n");
  EXPECT_NE(tool("check --filename one.txt").out.find("accepted: 1 key\n"),
            std::string::npos);
}

// Standard streams: a key file through a pipe, the plaintext to a pipe but
// never to a terminal.
TEST_F(KeldraKeysWorkflow, StandardStreamsButNeverKeysOnATerminal) {
  // The status of a pipeline is that of its last command, here cmp, which compares the stream with
  // keys.txt byte by byte. A message of the tool on standard output would make it fail.
  EXPECT_EQ(run("cd '" + dir.path() + "' && " +
                tool_command("decrypt --in keys.enc --out - --filekey-file "
                             "pass") +
                " | cmp - keys.txt"),
            0);
  // script(1) runs the command with a terminal as its output, and -e passes on the command's
  // status, so the nonzero status is decrypt's refusal. Where script is not installed, this half
  // is passed over.
  if (run("command -v script >/dev/null") == 0) {
    EXPECT_NE(run("script -qec \"" +
                  tool_command("decrypt --in keys.enc --out - --filekey-file "
                               "pass") +
                  "\" /dev/null > '" + path("tty") + "' 2>&1"),
              0);
    EXPECT_NE(file("tty").find("shown on the terminal"), std::string::npos);
  }
  // --metrics - is standard output too, and check's lines go aside; with
  // --json, which also wants it, it is a usage error.
  const ToolRun metrics =
      tool("check --filename keys.enc --filekey-file pass --metrics -");
  EXPECT_EQ(metrics.status, 0) << metrics.err;
  // rfind with position 0 asks whether the text starts with this, so not one line of check's may
  // come before the metrics.
  EXPECT_EQ(metrics.out.rfind("# HELP keldra_check_success ", 0), 0u)
      << metrics.out;
  EXPECT_NE(metrics.out.find("keldra_keys{file=\"" + path("keys.enc") +
                             "\"} 4\n"),
            std::string::npos)
      << metrics.out;
  EXPECT_NE(metrics.err.find("accepted: 4 keys"), std::string::npos)
      << metrics.err;
  EXPECT_EQ(kind_at("-"), "nothing");
  EXPECT_EQ(tool("check --filename keys.enc --filekey-file pass --json "
                 "--metrics -")
                .status,
            2);
}

TEST_F(KeldraKeysWorkflow, TheManualPageRenders) {
  if (run("command -v man >/dev/null") != 0)
    GTEST_SKIP() << "no man(1)";
  const std::string out = path("man.txt");
  ASSERT_EQ(run("MANWIDTH=80 man -l '" + std::string(MAN_PAGE_PATH) + "' > '" +
                out + "' 2>&1"),
            0);
  const std::string page = file("man.txt");
  for (const char *part :
       {"SYNOPSIS", "EXIT STATUS", "ENVIRONMENT", "CRYPTOPERIOD", "EXAMPLES",
        "rekey", "edit", "remove", "diff", "--filekey-fd", "--json",
        "--strict", "Keldra 1.0"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
}


// Behaviours a planted fault once got past, each pinned: a rekey to the key
// it has, the confirmation of a typed file key, a change in a key's last
// byte, the end of input and the answer at a question, the oldest backup
// in check, and a file-key file of a line end alone.
TEST_F(KeldraKeysWorkflow, BehavioursThatMustNotSlip) {
  // The shell opens pass as descriptor 3, so the new file key equals the old one. Even --yes does
  // not get such a rekey done, as it would replace nothing.
  const ToolRun same = tool("rekey --filename keys.enc --filekey-file pass "
                            "--new-filekey-fd 3 --yes",
                            "", "3< pass");
  EXPECT_EQ(same.status, 1);
  EXPECT_NE(same.err.find("opens 'keys.enc' already"), std::string::npos)
      << same.err;

  const std::string typed = at_terminal(
      "'expect:File key for' 'send:first file key, long enough\\n' "
      "'expect:The same file key again' 'send:other file key, long enough\\n'",
      "encrypt --in keys.txt --out two.enc");
  EXPECT_NE(typed.find("the two file keys differ"), std::string::npos) << typed;
  EXPECT_NE(typed.find("exit=1"), std::string::npos) << typed;
  EXPECT_EQ(access(path("two.enc").c_str(), F_OK), -1);

  std::string text = file("keys.txt");
  // The +1 moves from the newline before key 2 to the start of its line, and the next newline less
  // one is the last digit. A 0 becomes 1 and anything else becomes 0, so this one digit is sure to
  // differ.
  const size_t last = text.find('\n', text.find("\n2;") + 1) - 1;
  text[last] = text[last] == '0' ? '1' : '0';
  dir.write("last.txt", text);
  const ToolRun diff = tool("diff keys.txt last.txt");
  EXPECT_EQ(diff.status, 1);
  EXPECT_NE(diff.out.find("changed key 2"), std::string::npos) << diff.out;

  struct Answer {
    const char *typed;
    int status;
    bool removed;
  };
  // Only y, Y, yes, Yes and YES agree. The end of input, an empty line, a part of the word, a
  // letter too many, a blank in front and the mixed yEs all mean no, and the key stays.
  for (const Answer &a :
       {Answer{"eof", 1, false}, Answer{"'send:n\\n'", 1, false},
        Answer{"'send:y\\n'", 0, true}, Answer{"'send:Y\\n'", 0, true},
        Answer{"'send:yes\\n'", 0, true}, Answer{"'send:Yes\\n'", 0, true},
        Answer{"'send:YES\\n'", 0, true}, Answer{"'send:\\n'", 1, false},
        Answer{"'send:ye\\n'", 1, false}, Answer{"'send:yess\\n'", 1, false},
        Answer{"'send: y\\n'", 1, false}, Answer{"'send:yEs\\n'", 1, false}}) {
    SCOPED_TRACE(a.typed);
    // A yes removes key 2, so each answer gets a new copy that still has it.
    dir.write("answer.txt", file("keys.txt"));
    const std::string shown =
        at_terminal("'expect:[y/N]' " + std::string(a.typed),
                    "remove --filename answer.txt --id 2");
    EXPECT_NE(shown.find("exit=" + std::to_string(a.status)), std::string::npos)
        << shown;
    EXPECT_EQ(file("answer.txt").find("\n2;") == std::string::npos, a.removed);
  }

  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(tool("add --filename keys.enc --filekey-file pass").status, 0);
  ASSERT_EQ(tool("encrypt --in keys.txt --out other.enc --filekey "
                 "another-file-key-for-the-oldest")
                .status,
            0);
  // The rename puts a container sealed under another file key in the place of the oldest backup,
  // so the count stays 3 while 2 of them load. check must reach that one too and name it.
  ASSERT_EQ(rename(path("other.enc").c_str(), path("keys.enc.~1~").c_str()), 0);
  const ToolRun checked = tool("check --filename keys.enc --filekey-file pass");
  EXPECT_NE(checked.out.find("backups: 3, 2 of them load"), std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("keys.enc.~1~ does not load with this file "
                             "key; a backup from before a rekey needs the "
                             "file key it was sealed under"),
            std::string::npos)
      << checked.out;

  // The line end is not part of a file key, so nothing is left of this one, and it is refused as
  // empty, not tried on the container.
  dir.write("nl.key", "\n");
  const ToolRun empty = tool("check --filename keys.enc --filekey-file nl.key");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("holds no file key"), std::string::npos)
      << empty.err;
}

} // namespace
} // namespace keldra_test
