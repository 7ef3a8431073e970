// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// keldra-keys as a tired operator meets it: the README's recipes work as
// written, mistakes on the command line are named with the nearest right
// word, completion finds what it should, the manual has what --help has,
// failures still speak JSON, and the same outcome exits the same way.
#include "tests/support/sealed_credentials.h"
#include "tests/support/test_users.h"
#include "tests/support/tool_runner.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "keyfile/container.h"

namespace keldra_test {
namespace {

// Runs the built tool through the shell and holds its exit status, standard output and standard
// error against literal text. Each test first lays out its own files in the scratch folder, then
// most walk a table of rows, one command per row, with SCOPED_TRACE naming the row that failed.
// Rows of one table share that folder, so a row either leaves it as it was, or the loop restores
// it, or later rows are written to bear the change. The fixture adds what several tests share: a
// listing of the folder, and the words a real bash, zsh or fish offers for a command line.
class KeldraKeysConventions : public ToolTest {
protected:
  // The names in the scratch folder, hidden ones too.
  std::string run_names() {
    // The shell creates .names before ls starts, so the listing holds .names itself from the first
    // call on. Two listings taken at different times can therefore be compared whole, without
    // allowing for the file the listing is written to.
    run("ls -A '" + dir.path() + "' > '" + path(".names") + "'");
    return file(".names");
  }
  // The folder of the built tool, for recipes that call it by name.
  static std::string tool_folder() {
    // Everything before the last slash is kept, so /a/b/tool gives /a/b with no slash at its end,
    // ready to stand before a colon in PATH. A path without a slash would come back whole, as
    // substr reads npos as the full length.
    const std::string path = KELDRA_TOOL_PATH;
    return path.substr(0, path.rfind('/'));
  }
  // The completion file and the helper of `shell` (bash, zsh or fish),
  // beside bash's own.
  static std::string beside(const std::string &bash_path,
                            const std::string &shell) {
    // The text up to and including the last dot is kept and the shell's name put after it:
    // dir/x.bash with zsh gives dir/x.zsh. This needs the three files to differ in their extension
    // alone. With no dot in the path, npos + 1 wraps to 0 and only the shell's name would be left.
    return bash_path.substr(0, bash_path.rfind('.') + 1) + shell;
  }
  // What `shell` offers at the end of `line`, as words each after a blank.
  std::string completed(const std::string &line,
                        const std::string &shell = "bash") {
    const std::string out = path(".completed");
    const std::string file_name = beside(COMPLETION_PATH, shell);
    // bash and zsh are driven by a helper script that takes the completion file and the line; fish
    // needs none, as its own complete -C prints the candidates, and cut drops the description fish
    // puts after a tab. zsh -f and fish --no-config keep the user's startup files from changing
    // the answer, and the timeout ends a zsh that would wait for ever. The $argv words stand in
    // single quotes so that fish, not the outer shell, expands them.
    const std::string how =
        shell == "bash" ? "bash '" + std::string(COMPLETE_PATH) + "'"
        : shell == "zsh"
            ? "timeout 60 zsh -f '" + beside(COMPLETE_PATH, "zsh") + "'"
            : "fish --no-config -c 'source $argv[1]; complete -C $argv[2] | "
              "cut -f1'";
    // The shell starts in the scratch folder because the lines complete relative names such as
    // keys.fi against the files there. The line is passed in single quotes, so it must hold none
    // itself. Standard error goes into the same file, so that a shell's complaint turns up in the
    // message of the failed expectation; the exit status is not looked at.
    run("cd '" + dir.path() + "' && " + how + " '" + file_name + "' '" +
        line + "' > '" + out + "' 2>&1");
    std::string words = file(".completed");
    // One candidate a line becomes one candidate before each blank: "add\nedit\n" turns into "add
    // edit ". Callers that search put a blank in front as well, so that " add " finds the first
    // word too and finds no longer word that merely starts with it.
    std::replace(words.begin(), words.end(), '\n', ' ');
    return words;
  }
};

// One block of the README, ready to run: its lines without the fences, the exit status its marker
// announces, and whether it may be passed over on a host that cannot seal credentials.
struct Recipe {
  std::string code;
  int status;
  bool needs_credentials;
};

// The recipes of the README, in order: each ```sh block after a
// "<!-- recipe -->" line ("<!-- recipe: exits N -->" where it exits N,
// "<!-- recipe: needs systemd-creds -->" where it seals credentials).
std::vector<Recipe> readme_recipes(std::string &check_sample) {
  // A README that cannot be opened ends the loop at once, with an empty vector and check_sample
  // untouched. Nothing is reported here; the caller must assert that both came back filled.
  std::ifstream in(README_PATH);
  std::vector<Recipe> recipes;
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 can match only at the start of the line, which makes it a test for a
    // prefix: a recipe marker may go on with ": exits N" or another remark. The marker of the
    // sample must be the whole line. Were there several samples, the last would win.
    const bool recipe = line.rfind("<!-- recipe", 0) == 0;
    const bool sample = line == "<!-- check output -->";
    if (!recipe && !sample)
      continue;
    int status = 0;
    std::smatch m;
    // The marker is read to the end before the next getline writes over line, since m points into
    // it. "recipe: exits 2" puts "2" in m[1] and so 2 in status; a marker that says nothing of
    // exiting leaves 0.
    if (std::regex_search(line, m, std::regex("exits ([0-9]+)")))
      status = std::stoi(m[1]);
    const bool needs_credentials =
        line.find("needs systemd-creds") != std::string::npos;
    // The fence must be the very next line, for it is dropped unread. A blank line between the
    // marker and the fence would be dropped in its place, and the fence would then become the
    // first line of the code.
    std::getline(in, line); // the fence
    std::string code;
    // The block ends at a line that is the closing fence and nothing more. A block never closed
    // runs on to the end of the README, which also ends the outer loop, so markers after it would
    // be lost.
    while (std::getline(in, line) && line != "```")
      code += line + "\n";
    if (recipe)
      recipes.push_back({code, status, needs_credentials});
    else
      check_sample = code;
  }
  return recipes;
}

// The lines of a check, with what differs from one run to the next (the
// plugin's place, the time) put aside.
std::string steady(const std::string &out) {
  // The dot does not match a line end, so only the rest of the plugin line goes and the lines
  // below it stay in the comparison.
  std::string s = std::regex_replace(out, std::regex("plugin: .*"), "plugin:");
  // Only the time and the number of days are cut; what follows "ago" is still compared. A key
  // whose line reads "(1 day ago)" in one run and "(3 days ago)" in the README leaves the same
  // text, as the s is optional in the pattern.
  return std::regex_replace(s, std::regex("made [0-9T:Z-]+ \\(\\d+ days? ago"),
                            "made");
}

// The recipes run one after another in one folder, so each may use the files those before it made.
// What they leave at the end, such as keys.enc and keys.filekey.new, is then looked at as the
// server's user would see it.
TEST_F(KeldraKeysConventions, TheReadmeRecipesWorkAsWritten) {
  // An empty reason means the accounts are there. They are needed to run a command as the server's
  // user, so a host without them skips the whole test and says why.
  if (const std::string why = test_users_missing(); !why.empty())
    GTEST_SKIP() << why;
  const auto srv = test_user(SERVER_USER);
  ASSERT_TRUE(srv);
  std::string sample;
  const std::vector<Recipe> recipes = readme_recipes(sample);
  // A lower bound on the recipes found: if the markers were renamed or the README not read, the
  // loop below would have nothing to run and the test would pass without checking anything.
  ASSERT_GT(recipes.size(), 6u);
  ASSERT_FALSE(sample.empty());
  // The server's user must reach the folder, as it would its own.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // The folders of the systemd recipes, and the server's unit.
  const std::string credentials_why = use_test_host_key(path("host.secret"));
  for (const char *folder : {"units", "textfiles", "srv"})
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
  // /bin/true stands as the program to start because systemd-analyze verify complains of a unit
  // whose executable does not exist, and its output must be empty further down.
  dir.write("units/srv.service",
            "[Unit]\nDescription=A server\n[Service]\nExecStart=/bin/true\n",
            0644);
  // These are shell assignments put before the command that runs a recipe, which is how they reach
  // it as environment variables. The blank at the end is needed, because PATH and EDITOR follow
  // directly in the same list.
  const std::string folders = "CREDSTORE='" + path("credstore") + "' UNITS='" +
                              path("units") + "' KEYS='" +
                              path("srv/keys.enc") + "' TEXTFILES='" +
                              path("textfiles") + "' SERVER_USER='" +
                              srv->name + "' ";
  // An editor that needs no terminal: it appends one well-formed key, id 99 of 64 hex digits, to
  // the file it is given. The text does change, so a recipe that edits goes through to writing. $1
  // stays unexpanded until the script itself runs.
  dir.write("editor.sh", "#!/bin/sh\necho '99;" + hex_digits(64, 99) +
                             "' >> \"$1\"\n",
            0755);
  size_t sealed = 0;
  for (size_t i = 0; i < recipes.size(); ++i) {
    SCOPED_TRACE(recipes[i].code);
    if (recipes[i].needs_credentials && !credentials_why.empty()) {
      std::printf("not run: a recipe that needs systemd-creds, which cannot "
                  "seal here: %s\n",
                  credentials_why.c_str());
      continue;
    }
    // Counts the sealing recipes that did run. The systemd units and the metrics file are looked
    // at below only when this is not 0, for otherwise nobody has written them.
    sealed += recipes[i].needs_credentials ? 1 : 0;
    dir.write("recipe.sh", recipes[i].code);
    const std::string out = path(".recipe.out"), err = path(".recipe.err");
    // The quotes close before $PATH so that the shell expands it, with the built tool's folder in
    // front; a recipe that says keldra-keys then gets this build and not an installed one. VISUAL
    // is emptied so that it cannot take precedence over EDITOR. With /dev/null as input, a recipe
    // that asks a question gets no answer instead of hanging the test.
    const int status = run("cd '" + dir.path() + "' && " + folders + "PATH='" +
                           tool_folder() + ":'\"$PATH\" EDITOR='" +
                           path("editor.sh") + "' VISUAL= bash recipe.sh "
                           "< /dev/null > '" + out + "' 2> '" + err + "'");
    EXPECT_EQ(status, recipes[i].status) << file(".recipe.err");
    // The first recipe has to be the one whose output the README shows as its sample. Another
    // recipe put before it would be compared with that sample and fail.
    if (i == 0) {
      EXPECT_EQ(steady(file(".recipe.out")), steady(sample))
          << "the README's sample of check is not what check prints";
    }
  }
  // systemd takes the units the recipes wrote, and the drop-in.
  if (sealed > 0) {
    for (const char *unit : {"srv.service", "keldra-metrics.service",
                             "keldra-metrics.timer"}) {
      SCOPED_TRACE(unit);
      // The colon at the end of SYSTEMD_UNIT_PATH makes systemd add its usual folders after this
      // one, so the targets and other units that these refer to are still found.
      EXPECT_EQ(run("SYSTEMD_UNIT_PATH='" + path("units") +
                    "': systemd-analyze verify '" + path("units/") + unit +
                    "' > '" + path("verify.out") + "' 2>&1"),
                0)
          << file("verify.out");
      // The status alone is not enough, since verify can print a complaint about a setting and
      // still exit 0. Silence is asked for as well.
      EXPECT_EQ(file("verify.out"), "");
    }
    EXPECT_NE(file("units/srv.service.d/keldra.conf").find("srv.filekey.2"),
              std::string::npos);
    // The whole sample line is matched, with its label, its value and the line end. The line end
    // matters: without it, a value of 160 would pass for 16.
    EXPECT_NE(file("textfiles/keldra.prom").find("keldra_keys{file=\"" +
                                                 path("srv/keys.enc") +
                                                 "\"} 16\n"),
              std::string::npos)
        << file("textfiles/keldra.prom");
  }
  // The server's user can read all that the server needs.
  EXPECT_EQ(run(srv->as() + " cat '" + path("keys.enc") + "' '" +
                path("keys.filekey.new") + "' > /dev/null"),
            0);
}

// This test writes no key files, so the names in the rows stand for nothing: what is wrong with
// the command line has to be found and told before a file would be opened. The expected text may
// be a fragment; exact wording is held by the next test.
TEST_F(KeldraKeysConventions, MistakesOnTheCommandLineAreNamedWithTheFix) {
  struct Case {
    std::string line;
    std::string says;
  };
  // The rows fix how far a guess may reach. "hcekc" differs from "check" in four of its five
  // places, yet is two swaps away and is still recognised; "rm" and "frobnicate" are near to
  // nothing and get the list of commands. The guess must also look in the right place: an option
  // of the program is offered before the command, one of check's after it.
  for (const Case &c : {
           Case{"--filename keys.enc check",
                "--filename is an option of check and goes after it"},
           Case{"check --filen keys.enc",
                "check has no option --filen; did you mean --filename?"},
           Case{"check --filekey-fiel K --filename keys.enc",
                "did you mean --filekey-file"},
           Case{"--verison", "did you mean --version?"},
           Case{"chek", "'chek' is not a keldra-keys command; did you mean "
                        "check?"},
           Case{"restore --filename keys.enc --backups 3 --yes",
                "restore has no option --backups; did you mean --backup?"},
           Case{"add --filename keys.enc --keep-backups 2",
                "--keep-backups goes before the command"},
           // after a flag, as after an option's value
           Case{"check --json --filen keys.enc",
                "check has no option --filen; did you mean --filename?"},
           Case{"check --filename k --strict --filen k",
                "check has no option --filen; did you mean --filename?"},
           Case{"list --filename k --no-legend --filen k",
                "list has no option --filen; did you mean --filename?"},
           // a swap counts as one slip, a short word has its near ones,
           // and a start names all it starts
           Case{"hcekc", "'hcekc' is not a keldra-keys command; did you "
                         "mean check? (keldra-keys --help)"},
           Case{"rseotre", "did you mean restore?"},
           Case{"lsit --filename k", "did you mean list or edit?"},
           Case{"ad", "'ad' is not a keldra-keys command; did you mean add?"},
           Case{"gene", "did you mean generate or generate-filekey?"},
           // the last descriptor there can be, and one past it
           Case{"check --filename k --filekey-fd 2147483647",
                "--filekey-fd: descriptor 2147483647 is not open"},
           Case{"check --filename k --filekey-fd 2147483648",
                "--filekey-fd: '2147483648' is no file descriptor (0 to "
                "2147483647)"},
           Case{"add --filename k --filekey- k",
                "did you mean --filekey, --filekey-fd or --filekey-file?"},
           Case{"rm", "'rm' is not a keldra-keys command; the commands are "
                      "check, list, generate, generate-filekey, encrypt"},
           Case{"frobnicate", "'frobnicate' is not a keldra-keys command; the "
                              "commands are check, list"},
           Case{"check --filename k --jsno",
                "check has no option --jsno; did you mean --json?"},
           Case{"check --fn k",
                "check has no option --fn (keldra-keys check --help)"},
           Case{"--audit-lgo a check", "keldra-keys has no option "
                                      "--audit-lgo; did you mean --audit-log?"},
           // an option's value after =
           Case{"--filename=keys.enc check",
                "--filename is an option of check and goes after it"},
           Case{"--keep-backups=5000 add --filename k",
                "--keep-backups: '5000' is no number of backups"},
           Case{"check --filename=k --filen k",
                "check has no option --filen; did you mean --filename?"},
           Case{"", "a command is needed (keldra-keys --help)"},
           Case{"help chek", "'chek' is not a keldra-keys command"},
           Case{"check", "--filename is required: keldra-keys check "
                         "--filename FILE ... (keldra-keys check --help)"},
           Case{"check --filename k extra",
                "'extra' is no option of check, nor the value of one"},
           Case{"diff a b c", "diff takes two files, and 'c' is one too "
                              "many"},
           Case{"diff keys.txt", "diff needs two files: keldra-keys diff OLD "
                                 "NEW"},
           Case{"check --filename k --max-age",
                "--max-age needs a value: --max-age DAYS"},
           Case{"check --max-age --filename k",
                "--max-age needs a value before --filename"},
           Case{"check --filename k --max-age 1y",
                "--max-age: '1y' is no number of days: give a whole number "
                "from 0 to 1000000 (keldra-keys check --help)"},
           Case{"--keep-backups 5000 add --filename k",
                "--keep-backups: '5000' is no number of backups: give a whole "
                "number from 0 to 1000 (keldra-keys --help)"},
           Case{"--keep-backups add --filename k",
                "--keep-backups needs a value before the command"},
           Case{"generate-filekey --out a --credential-out b",
                "give --out or --credential-out, not both"},
           Case{"generate --ids 3-1", "'3-1' is not a key id"},
           Case{"generate --ids 1 --bits 100", "--bits"},
           Case{"check --filename keys.enc --server-user nosuchuser",
                "there is no user 'nosuchuser'"},
           Case{"add --filename keys.enc --id 0", "--id"},
       }) {
    SCOPED_TRACE(c.line);
    const ToolRun r = tool(c.line);
    EXPECT_EQ(r.status, 2);
    // The message must begin with the tool's name, and exactly one line end is allowed in all.
    // Together they rule out a message given twice and a usage text printed after it.
    EXPECT_EQ(r.err.rfind("keldra-keys: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "once";
    // These are turns of phrase of the command-line parser. A mistake caught by the parser and
    // passed on in its own words would still exit 2 and could still hold the expected fragment, so
    // their absence is checked on its own.
    for (const char *parser_text :
         {"not expected", "not in range", "required DAYS", "Value ", "excludes"})
      EXPECT_EQ(r.err.find(parser_text), std::string::npos) << r.err;
  }
  // help, as operators know it.
  const std::string overview = tool("--help").out,
                    check_help = tool("check --help").out;
  // Were the two texts the same, the loop below could not tell help for the program from help for
  // a command, and its comparisons would prove nothing.
  ASSERT_NE(overview, check_help);
  for (const std::string asked :
       {"help", "-h", "help check", "check -h", "check --filename k -h",
        "list -h", "--keep-backups=2 help check", "--keep-backups 2 help check"}) {
    SCOPED_TRACE(asked);
    const ToolRun r = tool(asked);
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the bare "help" and "-h" ask for the overview and "list -h" for list's text; the other
    // forms, among them "check --filename k -h", must give check's. Asking for help counts as
    // success, so the status is 0 even where an option is given along with it.
    EXPECT_EQ(r.out, asked == "help" || asked == "-h" ? overview
                     : asked == "list -h"             ? tool("list --help").out
                                                      : check_help);
  }
  // An option of the program's with its value after = is read before the
  // command, as with a blank.
  const ToolRun kept = tool("--keep-backups=2 check --filename missing.enc");
  EXPECT_EQ(kept.status, 2);
  // A command line that could not be read exits 2 as well, so the status does not show that the
  // option was taken. The complaint about opening the file does: it can come only once check
  // itself is at work.
  EXPECT_NE(kept.err.find("can't open"), std::string::npos) << kept.err;
  const ToolRun help = tool("check --help");
  EXPECT_NE(help.out.find("Usage: keldra-keys check [OPTIONS]"),
            std::string::npos)
      << help.out;
  for (const char *placeholder :
       {"--filename FILE", "--filekey-fd N", "--max-age DAYS",
        "--server-user USER"})
    EXPECT_NE(help.out.find(placeholder), std::string::npos) << placeholder;
  // The colon belongs to the search. The placeholder of --filekey rightly ends in the word TEXT,
  // so a search for the bare word would fail on good help; a type printed by the parser has a
  // colon after it.
  EXPECT_EQ(help.out.find("TEXT:"), std::string::npos) << "no parser types";
  EXPECT_EQ(help.out.find("INT"), std::string::npos) << "no parser types";

  const ToolRun version = tool("-V");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("keldra-keys 1.0\nCopyright (C) ", 0), 0u)
      << version.out;
  EXPECT_NE(version.out.find("NO WARRANTY"), std::string::npos);
  // The status of a pipeline is that of its last command, so 0 here means that grep found the
  // line. The anchors ask for a line with nothing else on it.
  EXPECT_EQ(run(std::string(MINIHOST_PATH) + " --version | grep -q '^minihost "
                                            "1.0$'"),
            0);
}

// A usage error is one line, read whole: what is wrong, the form that is
// right, and whose --help tells more. Scripts and operators quote them.
TEST_F(KeldraKeysConventions, UsageErrorsReadWhole) {
  struct Case {
    std::string line, err; // the line without "keldra-keys: " and its end
  };
  // Each row gives the whole message, so changed wording shows up even where the hint is still
  // right. The rows on --id show how the hint depends on the command: alone, --id is said to
  // belong to add; with check on the line, which has no such option, the tool only says that it
  // knows none. A credential name of 255 bytes is accepted, and the next trouble, the file k that
  // is not there, is what gets reported; 256 bytes is refused for the name itself.
  for (const Case &c : {
           Case{"--filename keys.enc check",
                "--filename is an option of check and goes after it: "
                "keldra-keys check --filename ..."},
           // before any command, the one command that takes it
           Case{"--id 3", "--id is an option of add and goes after it: "
                          "keldra-keys add --id ..."},
           Case{"--id 3 check --filename k",
                "keldra-keys has no option --id (keldra-keys --help)"},
           Case{"add --filename k --keep-backups 2",
                "--keep-backups goes before the command: keldra-keys "
                "--keep-backups ... add ..."},
           Case{"--nosuch check",
                "keldra-keys has no option --nosuch (keldra-keys --help)"},
           Case{"--keep-backups", "--keep-backups needs a value: "
                                  "--keep-backups N (keldra-keys --help)"},
           Case{"--audit-log",
                "--audit-log needs a value: --audit-log FILE (keldra-keys "
                "--help)"},
           Case{"--keep-backups check --filename k",
                "--keep-backups needs a value before the command: "
                "--keep-backups N check ... (keldra-keys --help)"},
           Case{"check --filename", "--filename needs a value: --filename "
                                    "FILE (keldra-keys check --help)"},
           // each value named as --help names it
           Case{"check --filename k --filekey",
                "--filekey needs a value: --filekey FILE:PATH|TEXT "
                "(keldra-keys check --help)"},
           Case{"check --filename k --algorithm",
                "--algorithm needs a value: --algorithm aes_cbc|aes_ctr "
                "(keldra-keys check --help)"},
           Case{"add --filename k --bits", "--bits needs a value: --bits "
                                           "128|192|256 (keldra-keys add "
                                           "--help)"},
           Case{"rekey --filename k --owner",
                "--owner needs a value: --owner USER[:GROUP] (keldra-keys "
                "rekey --help)"},
           Case{"check --filename --help",
                "--filename needs a value before --help: --filename FILE "
                "(keldra-keys check --help)"},
           Case{"check --filename k extra",
                "'extra' is no option of check, nor the value of one: check "
                "takes options only (keldra-keys check --help)"},
           Case{"check --filename k -- -x",
                "'-x' is no option of check, nor the value of one: check "
                "takes options only (keldra-keys check --help)"},
           Case{"check --filename k --owner root",
                "check has no option --owner (keldra-keys check --help)"},
           // a short option is an option, and is never offered
           Case{"check --filename k -j",
                "check has no option -j (keldra-keys check --help)"},
           // a start of three letters is too short to name what it starts
           Case{"sys", "'sys' is not a keldra-keys command; the commands are "
                       "check, list, generate, generate-filekey, encrypt, "
                       "decrypt, add, rekey, remove, edit, restore, diff, "
                       "systemd-unit (keldra-keys --help)"},
           Case{"diff a b c", "diff takes two files, and 'c' is one too many "
                              "(keldra-keys diff --help)"},
           Case{"diff", "diff needs two files: keldra-keys diff OLD NEW "
                        "(keldra-keys diff --help)"},
           Case{"systemd-unit",
                "--unit is required: keldra-keys systemd-unit --unit UNIT ... "
                "(keldra-keys systemd-unit --help)"},
           Case{"generate-filekey --out a --credential-out b",
                "give --out or --credential-out, not both (keldra-keys "
                "generate-filekey --help)"},
           // what a value's own check says of it
           Case{"generate --ids 1 --bits 100",
                "--bits: '100' is none of 128, 192 or 256 (keldra-keys "
                "generate --help)"},
           Case{"check --filename k --algorithm aes_gcm",
                "--algorithm: 'aes_gcm' is none of aes_cbc or aes_ctr "
                "(keldra-keys check --help)"},
           Case{"check --filename k --filekey-fd 99",
                "--filekey-fd: descriptor 99 is not open (keldra-keys check "
                "--help)"},
           Case{"add --filename k --filekey-fd=x",
                "--filekey-fd: 'x' is no file descriptor (0 to 2147483647) "
                "(keldra-keys add --help)"},
           Case{"add --filename k --id 0",
                "--id: '0' is no key id: give a whole number from 1 to "
                "4294967295 (keldra-keys add --help)"},
           Case{"add --filename k --id 4294967296",
                "--id: '4294967296' is no key id: give a whole number from 1 "
                "to 4294967295 (keldra-keys add --help)"},
           Case{"restore --filename k --backup 0",
                "--backup: '0' is no backup number: give a whole number from "
                "1 to 999999999 (keldra-keys restore --help)"},
           Case{"generate --ids 1,x",
                "--ids: 'x' is not a key id (1 to 4294967295) or a range of "
                "them (keldra-keys generate --help)"},
           Case{"add --filename k --label 'a\"b'",
                "--label: a label may hold no line end, control character or "
                "quote (keldra-keys add --help)"},
           Case{"generate-filekey --credential-out c --credential-name a/b",
                "--credential-name: 'a/b' is no credential name: give "
                "letters, digits and ._-+@, at most 255 (keldra-keys "
                "generate-filekey --help)"},
           // a credential name of 255 bytes is one, of 256 none
           Case{"check --filename k --credential-name " + std::string(255, 'c'),
                "can't open 'k': No such file or directory"},
           Case{"check --filename k --credential-name " + std::string(256, 'c'),
                "--credential-name: '" + std::string(256, 'c') +
                    "' is no credential name: give letters, digits and "
                    "._-+@, at most 255 (keldra-keys check --help)"},
           Case{"check --filename - --metrics m.prom",
                "--metrics names the key file by its path, which standard "
                "input has not"},
           Case{"list --filename k --server-user no-such-user",
                "--server-user: there is no user 'no-such-user' (keldra-keys "
                "list --help)"},
       }) {
    SCOPED_TRACE(c.line);
    // Standard input is /dev/null, so a command that went on to ask for a file key or a yes would
    // find no terminal and no text there.
    const ToolRun r = tool(c.line, "", "< /dev/null");
    EXPECT_EQ(r.status, 2);
    // Equality, not a search: the prefix and the single line end are added here, which is why the
    // rows leave them out. Nothing may appear on standard output either, so a script that reads it
    // cannot take an error for a result.
    EXPECT_EQ(r.err, "keldra-keys: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// The overview --help gives, word for word: the usage line names the
// commands as it lists them, each with what it does; and so check's.
TEST_F(KeldraKeysConventions, TheHelpReadsAsItIs) {
  const ToolRun r = tool("--help");
  EXPECT_EQ(r.status, 0);
  const std::string column = std::string(30, ' ');
  const auto line = [&](const std::string &name, const std::string &what) {
    // Pads the name so that the description starts at column 30, counting from 0. "check" has 5
    // letters, so substr(7) leaves 23 blanks, and 2 + 5 + 23 is 30. A name may have at most 28
    // characters; a longer one asks for a position past the end of column, and substr throws.
    return "  " + name + column.substr(name.size() + 2) + what + "\n";
  };
  // The overview is compared as one string, so an option or a command that is added, reworded or
  // moved has to be entered here too. The order of the commands is part of what is held.
  EXPECT_EQ(
      r.out,
      "keldra-keys: make, change and check Keldra key files\n"
      "Usage: keldra-keys [OPTIONS] COMMAND\n\nOptions:\n" +
          line("-h,--help", "Print this help message and exit") +
          line("-V,--version", "Display program version information and exit") +
          line("--keep-backups N", "Backups kept of a key file a command "
                                   "replaces, NAME.~N~ (default: 3; 0 for "
                                   "none)") +
          line("--audit-log FILE",
               "Also append each change's records, JSON lines, to this file "
               "(0600); a record that cannot be written stops the change") +
          "\nCommands:\n" +
          line("check",
               "Load a key file as the server would and say what it serves") +
          line("list",
               "List the key ids, lengths, ages and labels a file serves") +
          line("generate", "Make a key file of new random keys") +
          line("generate-filekey", "Make a strong file key for the FILE: "
                                   "form; never over an existing file") +
          line("encrypt", "Encrypt a plain key file") +
          line("decrypt", "Decrypt an encrypted key file") +
          line("add",
               "Add a new random key to a key file, keeping its encryption") +
          line("rekey",
               "Encrypt a key file under a new file key, with a fresh salt") +
          line("remove", "Retire a key: data under it can never be read again") +
          line("edit", "Edit a key file's text in $VISUAL or $EDITOR, "
                       "installed only if the server would load it") +
          line("restore", "Put a numbered backup back in its key file's place") +
          line("diff", "Compare two key files by id; exit 0 the same, 1 "
                       "different, 2 trouble") +
          line("systemd-unit",
               "Write the drop-in that gives a service its file key as an "
               "encrypted credential and checks its key file before each "
               "start") +
          "\n");

  // And check's, whose options are those of every command that reads a
  // key file.
  const ToolRun check = tool("check --help");
  EXPECT_EQ(check.status, 0);
  // A command's help opens with its description alone, without the tool's name that the overview
  // puts first. REQUIRED is printed by the parser after the placeholder and counts as part of the
  // name when the blanks are worked out: 24 characters leave 4 blanks.
  EXPECT_EQ(
      check.out,
      "Load a key file as the server would and say what it serves\n"
      "Usage: keldra-keys check [OPTIONS]\n\nOptions:\n" +
          line("-h,--help", "Print this help message and exit") +
          line("--filename FILE REQUIRED", "The key file") +
          line("--filekey FILE:PATH|TEXT",
               "The file key as the server's filekey setting has it: "
               "FILE:PATH of a file that holds it, or the key itself (which "
               "other users can see; avoid)") +
          line("--filekey-file FILE",
               "Read the file key from this file, or a pipe named as "
               "/dev/fd/N (- for standard input)") +
          line("--filekey-fd N",
               "Read the file key from this open file descriptor") +
          line("--filekey-credential FILE",
               "Open the file key from this systemd encrypted credential, "
               "with systemd-creds (- for standard input)") +
          line("--credential-name NAME",
               "The name sealed in the credentials of this command, as "
               "LoadCredentialEncrypted=NAME:PATH gives it (default: "
               "keldra.filekey)") +
          "  --algorithm aes_cbc|aes_ctr The server's encryption_algorithm "
          "(default: aes_cbc)\n" +
          line("--plugin FILE", "The keldra.so to load (default: the one "
                                "installed with this tool)") +
          line("--json", "Print one JSON object: ids, lengths, warnings, the "
                         "server's reports, and the reason on failure; never "
                         "key bytes") +
          line("--strict", "Exit 1 on any warning") +
          line("--server-user USER",
               "The user the server runs as, to check who owns the files") +
          line("--max-age DAYS", "Warn when the newest key is DAYS old or "
                                 "older: time to add one for new data") +
          line("--metrics FILE",
               "Also write what was found for the node exporter's textfile "
               "collector, in one rename: pass or fail, keys, ages, backups "
               "(FILE.prom, mode 0644; - for standard output, and check's "
               "own lines to standard error)") +
          "\n");
}

// One exit status for one kind of outcome, in every command.
TEST_F(KeldraKeysConventions, TheSameRefusalExitsTheSameWay) {
  // The rows below use what this leaves in the folder: the plain keys.txt, the same keys sealed as
  // keys.enc, and the file key in pass.
  ASSERT_TRUE(
      make_key_files("a file key strong enough for the tests", "--ids 1-2"));
  // Keys reach a terminal only with --to-terminal, whatever names
  // standard output.
  for (const std::string command :
       {"generate --ids 1", "generate --ids 1 --out -", "generate-filekey",
        "generate-filekey --out -",
        "decrypt --in keys.enc --out - --filekey-file pass"}) {
    SCOPED_TRACE(command);
    // The text that comes back holds what the terminal showed and, as "exit=N", the status. Both
    // are therefore found by searching one string, where the other tests look at a status and two
    // outputs.
    const std::string shown = at_terminal("", command);
    // What the refusal calls the secret depends on the command. generate-filekey is tested for
    // before falling back to "the new keys", because its name starts with generate too, and a test
    // for that shorter prefix would match both.
    const std::string what = command.rfind("decrypt", 0) == 0
                                 ? "the decrypted keys"
                             : command.rfind("generate-filekey", 0) == 0
                                 ? "the new file key"
                                 : "the new keys";
    EXPECT_NE(shown.find("keldra-keys: " + what + " would be shown on the "
                         "terminal; give --out a file, send the output "
                         "elsewhere, or ask for it with --to-terminal"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("exit=1"), std::string::npos) << shown;
    // The same command with the one word added must succeed. This shows that the refusal was about
    // the terminal and nothing else on the line.
    const std::string asked = at_terminal("", command + " --to-terminal");
    EXPECT_NE(asked.find("exit=0"), std::string::npos) << asked;
  }
  // 2: the command line is wrong, a value in the wrong form or one that
  // names nothing there is; 1: what was named is there, and is refused.
  dir.write("wrong", "another file key, just as strong\n");
  struct Case {
    std::string command, suffix;
    int status;
  };
  // The rows run in order on one set of files, and some of them change it. The adds that exit 0
  // rewrite keys.enc and keys.txt, which later rows still read. The refused rows must write
  // nothing: generate-filekey --out pass has to leave pass alone, or the encrypt row after it
  // would meet another file key. Where a file key and the data are both asked of standard input,
  // the command line is at fault, so the status is 2.
  for (const Case &c : {
           Case{"generate --ids 1 --out new.txt --owner no-such-user", "", 2},
           Case{"check --filename keys.enc --filekey-fd 9", "", 2},
           Case{"check --filename keys.enc --server-user no-such-user", "", 2},
           Case{"check --filename missing.enc", "", 2},
           Case{"check --filename nowhere/keys.enc", "", 2},
           Case{"check --filename keys.enc --filekey-file missing", "", 2},
           Case{"check --filename keys.enc --filekey pass", "", 2},
           Case{"restore --filename keys.enc --backup 0 --yes", "", 2},
           Case{"add --filename missing.enc --filekey-file pass", "", 2},
           Case{"remove --filename keys.enc --filekey-file pass --id 99 --yes",
                "", 2},
           Case{"add --filename keys.enc --filekey-file pass", "", 0},
           // the largest number taken is taken, and one past it refused
           Case{"check --filename keys.enc --filekey-file pass --max-age "
                "1000000", "", 0},
           Case{"check --filename keys.enc --filekey-file pass --max-age "
                "1000001", "", 2},
           Case{"--keep-backups 1000 add --filename keys.txt", "", 0},
           Case{"--keep-backups 1001 add --filename keys.txt", "", 2},
           // a number of 19 digits is read as the number it is; of 20, none
           Case{"check --filename keys.enc --filekey-file pass --max-age "
                "0000000000000000009", "", 0},
           Case{"check --filename keys.enc --filekey-file pass --max-age "
                "00000000000000000009", "", 2},
           Case{"restore --filename keys.enc --filekey-file pass --backup 7 "
                "--yes", "", 2},
           Case{"diff keys.txt missing.txt", "", 2},
           Case{"encrypt --in - --out new.enc --filekey-file -",
                "< keys.txt", 2},
           Case{"check --filename - --filekey-file -", "< keys.enc", 2},
           Case{"check --filename keys.enc --filekey-file wrong", "", 1},
           Case{"generate --ids 2-3 --out new.txt", "", 1},
           Case{"generate-filekey --out pass", "", 1},
           Case{"add --filename keys.txt --filekey-file pass", "", 1},
           Case{"encrypt --in - --out new.enc --filekey-file pass",
                "< /dev/null", 1},
       }) {
    SCOPED_TRACE(c.command);
    const ToolRun r = tool(c.command, "", c.suffix);
    // Only the status is compared here. The reason is put in the message of the expectation, so
    // that a row refused on other grounds than meant can be recognised.
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

// What makes no sense for the file named, or on the command line, is
// named, and nothing is written.
TEST_F(KeldraKeysConventions, RefusalsNameTheirReasonAndWriteNothing) {
  ASSERT_TRUE(
      make_key_files("a file key strong enough for the tests", "--ids 1-2"));
  // This gives keys.txt a third key and a first backup. The row that removes key 3 thus names a
  // key that is there, and the one that restores has a backup to take, so both can be refused only
  // for the file key given to a plain file.
  ASSERT_EQ(tool("add --filename keys.txt").status, 0);
  // The contents are taken once, before the first row, and no row may change them. That keeps the
  // rows independent of each other without setting the folder up anew for each.
  const std::string plain = file("keys.txt"), sealed = file("keys.enc");
  const std::string names = run_names();
  struct Case {
    std::string command;
    int status;
    std::string says;
  };
  // Status 2 and 1 part the rows by where the trouble lies: two file keys at once or an id the
  // file lacks is a matter of the command line, while a plain file told to become plain, or the
  // system key told to go, is a matter of what the file holds. "5,2-3" checks that the ids are
  // taken as a set; the first one listed has no special standing.
  for (const Case &c : {
           // a file key for a plain file
           Case{"add --filename keys.txt --filekey-file pass", 1,
                "'keys.txt' is not encrypted and takes no file key; nothing "
                "was written"},
           Case{"remove --filename keys.txt --filekey-file pass --id 3 --yes",
                1, "is not encrypted and takes no file key"},
           Case{"restore --filename keys.txt --filekey-file pass --yes", 1,
                "is not encrypted and takes no file key"},
           // a file key two ways
           Case{"check --filename keys.enc --filekey-file pass --filekey "
                "another-long-file-key",
                2, "give the file key one way only: --filekey, "
                   "--filekey-file, --filekey-fd or --filekey-credential"},
           Case{"list --filename keys.enc --filekey-file pass --filekey-fd 0",
                2, "give the file key one way only"},
           Case{"add --filename keys.enc --filekey-file pass "
                "--filekey-credential pass",
                2, "give the file key one way only"},
           Case{"rekey --filename keys.enc --filekey-file pass "
                "--new-filekey-file new --new-filekey-fd 0 --yes",
                2, "give the new file key one way only"},
           Case{"rekey --filename keys.enc --filekey-file pass --yes", 2,
                "give the new file key (--new-filekey, --new-filekey-file, "
                "--new-filekey-fd or --new-filekey-credential), or "
                "--to-plain"},
           Case{"rekey --filename keys.enc --filekey-file pass --to-plain "
                "--new-filekey-file new --yes",
                2, "--to-plain takes no new file key"},
           // a change there is nothing to make for
           Case{"rekey --filename keys.txt --to-plain --yes", 1,
                "'keys.txt' is plain already; nothing was written"},
           Case{"remove --filename keys.txt --id 7 --yes", 2,
                "'keys.txt' has no key 7; nothing was written"},
           Case{"remove --filename keys.enc --filekey-file pass --id 7 --yes",
                2, "'keys.enc' has no key 7"},
           Case{"remove --filename keys.txt --id 1 --yes", 1,
                "key 1 is the system key"},
           Case{"generate --ids 2-3 --out new.txt", 1,
                "the ids lack the system key, id 1, without which the server "
                "does not start; nothing was written"},
           Case{"generate --ids 5,2-3 --out new.txt", 1,
                "the ids lack the system key, id 1"},
           Case{"decrypt --in keys.txt --out new.txt", 1,
                "'keys.txt' is not an encrypted key file"},
           Case{"encrypt --in keys.enc --out new.enc --filekey-file pass", 1,
                "'keys.enc' is encrypted already"},
       }) {
    SCOPED_TRACE(c.command);
    const ToolRun r = tool(c.command, "", "< /dev/null");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(file("keys.txt"), plain);
    EXPECT_EQ(file("keys.enc"), sealed);
    // The listing includes hidden names, so a temporary copy left behind under a leading dot would
    // be noticed as well as a finished file.
    EXPECT_EQ(run_names(), names) << "a file was made";
  }
}

// Failures still print one JSON object, with the reason.
TEST_F(KeldraKeysConventions, JsonSaysWhyOnFailure) {
  dir.write("wrong", "another file key, just as strong\n");
  ASSERT_TRUE(
      make_key_files("a file key strong enough for the tests", "--ids 1-2"));
  // A wrong file key passes the padding check one time in 256, and the
  // server then reports the noise as a syntax error: sealed again, with a
  // new salt, until the wrong key is refused as one.
  for (int tries = 0; keyfile::open_container(
           file("keys.enc"), "another file key, just as strong");
       ++tries) {
    // With one chance in 256 each time, twenty such openings in a row do not happen by luck.
    // Reaching the limit means that the wrong key is really accepted, and the test stops instead
    // of sealing for ever.
    ASSERT_LT(tries, 20);
    // --force is needed because keys.enc exists already and is to be written over. The status is
    // asserted, since after a failed run the loop would look at the same bytes again.
    ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc --force "
                   "--filekey-file pass")
                  .status,
              0);
  }
  struct Case {
    std::string command;
    int status;
    std::string python; // what must hold of d, the object
  };
  // A usage error has to answer in JSON although the command line could not be read through. The
  // object then names the file if it could be told: with --filename keys.enc before the bad option
  // "file" is "keys.enc", with --filen or a --filename lacking its value it is null. For diff the
  // answer to "same" is null as well, because neither yes nor no was found.
  for (const Case &c : {
           Case{"check --json --filename keys.enc --filekey-file wrong", 1,
                "not d[\"accepted\"] and \"Wrong key\" in d[\"reports\"][0]"},
           Case{"list --json --filename missing.enc", 2,
                "not d[\"accepted\"] and \"missing.enc\" in d[\"error\"]"},
           // usage errors too, with the parser's words nowhere
           Case{"check --json --filen keys.enc", 2,
                "not d[\"accepted\"] and d[\"file\"] is None and "
                "\"did you mean --filename\" in d[\"error\"]"},
           Case{"list --filename keys.enc --json --max-age 1", 2,
                "d[\"file\"] == \"keys.enc\" and d[\"keys\"] == [] and "
                "\"list has no option --max-age\" in d[\"error\"]"},
           Case{"list --filename=keys.enc --json --max-age 1", 2,
                "d[\"file\"] == \"keys.enc\" and d[\"keys\"] == []"},
           // a --filename with its value left out names no file
           Case{"check --json --filename", 2,
                "d[\"file\"] is None and d[\"error\"] == \"--filename needs "
                "a value: --filename FILE (keldra-keys check --help)\""},
           Case{"--keep-backups=2 check --json --filen keys.enc", 2,
                "not d[\"accepted\"] and "
                "\"did you mean --filename\" in d[\"error\"]"},
           Case{"diff --json keys.txt", 2,
                "d[\"same\"] is None and \"two files\" in d[\"error\"]"},
           // what check's own options cannot meet
           Case{"check --json --filename keys.enc --filekey-file pass "
                "--metrics -",
                2,
                "d[\"error\"] == \"--json and --metrics - would both write "
                "to standard output; give --metrics a file\" and not "
                "d[\"accepted\"]"},
           Case{"check --json --filename - --metrics m.prom", 2,
                "d[\"error\"] == \"--metrics names the key file by its "
                "path, which standard input has not\" and d[\"file\"] == "
                "\"-\""},
           Case{"diff --json keys.txt missing.enc", 2,
                "d[\"same\"] is None and \"missing.enc\" in d[\"error\"]"},
           Case{"diff --json keys.txt keys.enc --new-filekey-file wrong", 2,
                "d[\"same\"] is None and d[\"error\"]"},
       }) {
    SCOPED_TRACE(c.command);
    const ToolRun r = tool(c.command);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only standard output is saved, and json.load refuses text before or after the object. So
    // this also proves that the one object is all that was printed there.
    dir.write("out.json", r.out);
    // Python exits 0 only if the expression holds. A name that is not in the object raises an
    // exception, which makes the status 1, so it counts as a failure as much as a wrong value
    // does. The expression stands inside single quotes for the shell and must hold none.
    EXPECT_EQ(run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1]));"
                  " sys.exit(0 if (" + c.python + ") else 1)' '" +
                  path("out.json") + "'"),
              0)
        << r.out;
  }
}

// What an operator acts on, word for word: the reports of the commands that
// look and the refusals and reports of those that change, each from the same
// start (a plain key file of two keys with one backup, the same keys
// sealed), with the exit status, both outputs whole, and what is left.
// diff opens the second file with the first one's file key unless told
// otherwise; where that fails, it says how to give the second its own.
TEST_F(KeldraKeysConventions, DiffSaysHowToGiveTheSecondFileItsOwnKey) {
  ASSERT_TRUE(make_key_files("the first file's key, long enough", "--ids 1-3"));
  dir.write("other", "the second file's key, long enough\n");
  // other.enc holds the very keys of keys.enc, sealed under another file key. Once each file is
  // opened with its own key, diff must find no difference, which is why the run further down
  // expects status 0.
  ASSERT_EQ(tool("encrypt --in keys.txt --out other.enc --filekey-file other")
                .status,
            0);
  // Seals other.enc again until the key in pass is refused outright. A wrong key can by chance
  // yield well-formed padding; diff would then complain of the text it got and not of the key, and
  // the exact message below would differ from run to run.
  ASSERT_TRUE(reseal_until_refused("keys.txt", "other.enc", "other", "pass"));
  const ToolRun r = tool("diff keys.enc other.enc --filekey-file pass");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "keldra-keys: can't decrypt 'other.enc': wrong file key? "
                   "(give its own with --new-filekey-file)\n");
  // The advice just printed is followed to the letter, which proves that it works and not only
  // that it is given.
  const ToolRun own = tool("diff keys.enc other.enc --filekey-file pass "
                           "--new-filekey-file other");
  EXPECT_EQ(own.status, 0) << own.err;
  // Its own key, given and wrong, needs no such advice.
  const ToolRun wrong = tool("diff keys.enc other.enc --filekey-file pass "
                             "--new-filekey-file pass");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err,
            "keldra-keys: can't decrypt 'other.enc': wrong file key?\n");
}

// Each row starts from the same folder and ends with a look at all four results: status, both
// outputs and the names left. A refusal must leave exactly the starting names; a change must add
// the backup it made and no other file.
TEST_F(KeldraKeysConventions, TheMainRefusalsAndReportsReadExactly) {
  const std::string plugin = KELDRA_PLUGIN_PATH;
  // The two texts give key 1 the same bytes, and only the first has key 2. Going from the file to
  // its backup thus removes key 2 and changes nothing else, which the diff, edit and restore rows
  // count on. Two hex digits make a byte, so 64 of them are 256 bits and 32 are 128.
  const std::string plain = "1;" + hex_digits(64, 1) + "\n2;" +
                            hex_digits(32, 2) + "\n",
                    backup = "1;" + hex_digits(64, 1) + "\n";
  const std::string file_key = "a file key strong enough for the tests";
  dir.write("pass", file_key + "\n");
  dir.write("keys.txt", plain);
  ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc --filekey-file pass")
                .status,
            0);
  // Sealed once and kept as bytes, then written back for every row. Sealing anew would take a
  // fresh salt each time and cost a run of the tool per row.
  const std::string sealed = file("keys.enc");
  // The star does not match hidden names, so the files whose names start with a dot stay; the
  // listing made after each row leaves them out in the same way. The && keeps rm from running in
  // another folder should cd fail.
  const auto reset = [&] {
    run("cd '" + dir.path() + "' && rm -rf -- *");
    dir.write("pass", file_key + "\n");
    dir.write("keys.txt", plain);
    dir.write("keys.txt.~1~", backup);
    dir.write("keys.enc", sealed);
    // The line is six characters long, two for "1;" and four hex digits, and the server's report
    // names column 7, the place just past its end.
    dir.write("bad.txt", "1;0011\n");
    for (const char *editor :
         {"same.sh:true", "break.sh:echo '3;00' >> \"$1\"",
          "drop.sh:sed -i '/^2;/d' \"$1\""}) {
      // Each entry is split at its first colon into a file name and a script. same.sh leaves the
      // text alone, break.sh adds a key of one byte that the server refuses, and drop.sh deletes
      // the line of key 2. Mode 0700 is needed, as edit runs them as programs.
      const std::string e = editor;
      dir.write(e.substr(0, e.find(':')),
                "#!/bin/sh\n" + e.substr(e.find(':') + 1) + "\n", 0700);
    }
  };
  const std::string served =
      "plugin: " + plugin + "\naccepted: 2 keys\nids: 1-2\nlengths: 128, "
      "256 bits\nsystem key (id 1): present\n";
  const std::string removed_2 = "keldra-keys: warning: removed key 2 (128 "
                                "bits)\n";
  // VISUAL is emptied along with setting EDITOR, so that a value in the environment of whoever
  // runs the tests cannot decide which editor starts.
  const std::string no_trace = "EDITOR=./same.sh VISUAL=";
  struct Case {
    std::string command;
    std::string prefix; // variables before the tool, or "< FILE" for its input
    int status;
    std::string out, err;
    std::string names; // what is in the folder after it
  };
  const std::string start =
      "bad.txt break.sh drop.sh keys.enc keys.txt keys.txt.~1~ pass same.sh";
  // A new backup takes the number after the highest: keys.txt starts with ~1~, so a change leaves
  // ~2~, whereas keys.enc has none and rekey leaves its ~1~. Read from standard input, a key file
  // has no name to look for backups beside, so their count is "unknown", which is not the same as
  // the 0 of keys.enc. check prints a verdict on standard output when the server refuses a file;
  // list prints nothing there.
  for (const Case &c : {
           // what check and list report
           Case{"check --filename keys.txt --plugin " + plugin, "", 0,
                served + "backups: 1, 1 of them loads with this file key\n",
                "", start},
           Case{"check --filename keys.enc --filekey-file pass --plugin " +
                    plugin,
                "", 0, served + "backups: 0\n", "", start},
           Case{"check --filename - --plugin " + plugin, "< keys.txt", 0,
                served + "backups: unknown\n", "", start},
           Case{"check --filename keys.txt --strict --max-age 5 --plugin " +
                    plugin,
                "", 1,
                served + "backups: 1, 1 of them loads with this file key\n"
                         "warnings: 1\n",
                "keldra-keys: warning: no key of 'keys.txt' has a date in "
                "its comment line, so --max-age cannot tell the age of the "
                "newest\n",
                start},
           // the exporter's collector reads *.prom alone
           Case{"check --filename keys.txt --metrics m.prom --plugin " +
                    plugin,
                "", 0,
                served + "backups: 1, 1 of them loads with this file key\n",
                "", start + " m.prom"},
           Case{"check --filename keys.txt --metrics m.pron --plugin " +
                    plugin,
                "", 0,
                served + "backups: 1, 1 of them loads with this file key\n",
                "keldra-keys: warning: the node exporter's textfile collector "
                "reads only files named *.prom, not 'm.pron'\n",
                start + " m.pron"},
           Case{"check --filename keys.txt --metrics prom --plugin " + plugin,
                "", 0,
                served + "backups: 1, 1 of them loads with this file key\n",
                "keldra-keys: warning: the node exporter's textfile collector "
                "reads only files named *.prom, not 'prom'\n",
                start + " prom"},
           Case{"check --filename bad.txt", "", 1,
                "refused: the server would not start with this key file\n",
                "[ERROR] Invalid key at bad.txt line 1, column 7\n", start},
           Case{"list --filename keys.txt", "", 0,
                "    key id  bits       age  label\n         1   256   "
                "unknown  \n         2   128   unknown  \n",
                "", start},
           Case{"list --filename keys.txt --no-legend", "", 0,
                "         1   256   unknown  \n         2   128   unknown  \n",
                "", start},
           Case{"list --filename bad.txt", "", 1, "",
                "[ERROR] Invalid key at bad.txt line 1, column 7\n", start},
           Case{"list --filename missing.txt", "", 2, "",
                "keldra-keys: can't open 'missing.txt': No such file or "
                "directory\n",
                start},
           Case{"list --filename ./..", "", 1, "",
                "keldra-keys: './..' names a folder\n", start},
           // diff, as diff does: nothing where the same, 1 where not
           Case{"diff keys.txt keys.txt.~1~", "", 1,
                "removed key 2 (128 bits)\ndata encrypted under a removed or "
                "changed key cannot be read after the change\n",
                "", start},
           Case{"diff keys.txt.~1~ keys.txt", "", 1,
                "added key 2 (128 bits)\n", "", start},
           Case{"diff keys.txt keys.txt", "", 0, "", "", start},
           // the refusals of the commands that change, nothing changed
           Case{"add --filename keys.txt --id 2", "", 1, "",
                "keldra-keys: key id 2 is in the file already; a key is "
                "never replaced by add\n",
                start},
           Case{"remove --filename keys.txt --id 1 --yes", "", 1, "",
                "keldra-keys: key 1 is the system key, which the server "
                "needs to start; it is never removed\n",
                start},
           Case{"remove --filename keys.txt --id 9 --yes", "", 2, "",
                "keldra-keys: 'keys.txt' has no key 9; nothing was written\n",
                start},
           Case{"rekey --filename keys.txt --to-plain --yes", "", 1, "",
                "keldra-keys: 'keys.txt' is plain already; nothing was "
                "written\n",
                start},
           Case{"rekey --filename keys.enc --filekey-file pass --yes", "", 2,
                "",
                "keldra-keys: give the new file key (--new-filekey, "
                "--new-filekey-file, --new-filekey-fd or "
                "--new-filekey-credential), or --to-plain\n",
                start},
           Case{"encrypt --in keys.enc --out new.enc --filekey-file pass", "",
                1, "",
                "keldra-keys: 'keys.enc' is encrypted already; the server "
                "would not read it encrypted twice. Nothing was written\n",
                start},
           Case{"decrypt --in keys.txt --out new.txt", "", 1, "",
                "keldra-keys: 'keys.txt' is not an encrypted key file\n",
                start},
           Case{"restore --filename keys.txt --backup 7 --yes", "", 2, "",
                "keldra-keys: there is no backup 7 of 'keys.txt'; there are "
                "keys.txt.~1~\n",
                start},
           Case{"generate --ids 2-3 --out new.txt", "", 1, "",
                "keldra-keys: the ids lack the system key, id 1, without "
                "which the server does not start; nothing was written\n",
                start},
           Case{"generate-filekey --out pass", "", 1, "",
                "keldra-keys: 'pass' exists, and may be the file key of an "
                "encrypted key file; generate-filekey never replaces one (to "
                "give a key file a new file key: keldra-keys rekey)\n",
                start},
           Case{"edit --filename keys.txt --yes", no_trace, 0, "",
                "keldra-keys: no change; 'keys.txt' is as it was\n", start},
           Case{"edit --filename keys.txt --yes", "EDITOR=./break.sh VISUAL=",
                1, "",
                "[ERROR] Invalid key at keys.txt line 3, column 5\n"
                "keldra-keys: the server would refuse this text\n"
                "keldra-keys: 'keys.txt' is unchanged\n",
                start},
           Case{"edit --filename keys.txt", "EDITOR=./drop.sh VISUAL=", 1, "",
                removed_2 + "keldra-keys: warning: data encrypted under a "
                            "removed or changed key can never be read again\n"
                            "keldra-keys: nothing was changed; to go on "
                            "without a terminal, give --yes\n",
                start},
           // and what those that change say they did
           Case{"add --filename keys.txt", "", 0, "",
                "keldra-keys: added key 3 (256 bits) to 'keys.txt'\n",
                start + " keys.txt.~2~"},
           Case{"add --filename keys.txt --id 7 --bits 128", "", 0, "",
                "keldra-keys: added key 7 (128 bits) to 'keys.txt'\n",
                start + " keys.txt.~2~"},
           Case{"remove --filename keys.txt --id 2 --yes", "", 0, "",
                "keldra-keys: warning: data encrypted under key 2 can never "
                "be read again once the key is removed from 'keys.txt'\n"
                "keldra-keys: removed key 2 from 'keys.txt'\n",
                start + " keys.txt.~2~"},
           Case{"rekey --filename keys.enc --filekey-file pass --to-plain "
                "--yes",
                "", 0, "",
                "keldra-keys: warning: 'keys.enc' will hold its keys in the "
                "clear; the server's filekey setting must then be empty\n"
                "keldra-keys: 'keys.enc' is plain now\n",
                "bad.txt break.sh drop.sh keys.enc keys.enc.~1~ keys.txt "
                "keys.txt.~1~ pass same.sh"},
           Case{"edit --filename keys.txt --yes", "EDITOR=./drop.sh VISUAL=",
                0, "",
                removed_2 + "keldra-keys: warning: data encrypted under a "
                            "removed or changed key can never be read again\n"
                            "keldra-keys: 'keys.txt' is changed\n",
                start + " keys.txt.~2~"},
           Case{"restore --filename keys.txt --yes", "", 0, "",
                removed_2 + "keldra-keys: 'keys.txt' is replaced by "
                            "'keys.txt.~1~'\nkeldra-keys: 'keys.txt' as it is "
                            "now is kept as keys.txt.~2~\nkeldra-keys: the "
                            "backups kept: keys.txt.~1~ (restored from, so "
                            "kept for a retry)\nkeldra-keys: restored "
                            "'keys.txt' from 'keys.txt.~1~'\n",
                start + " keys.txt.~2~"},
           // a backup is named as the file was
           Case{"restore --filename ./keys.txt --yes", "", 0, "",
                removed_2 + "keldra-keys: './keys.txt' is replaced by "
                            "'./keys.txt.~1~'\nkeldra-keys: './keys.txt' as "
                            "it is now is kept as ./keys.txt.~2~\nkeldra-keys: "
                            "the backups kept: ./keys.txt.~1~ (restored from, "
                            "so kept for a retry)\nkeldra-keys: restored "
                            "'./keys.txt' from './keys.txt.~1~'\n",
                start + " keys.txt.~2~"},
       }) {
    SCOPED_TRACE(c.command);
    reset();
    // One field serves two places. A text that starts with "<" goes after the command as its
    // input; another one goes before the tool as variable assignments, and the input is then
    // /dev/null, so that no row can be answered from a terminal.
    const bool input = c.prefix.rfind("<", 0) == 0;
    const ToolRun r = tool(c.command, input ? "" : c.prefix,
                           input ? c.prefix : "< /dev/null");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // A warning about the system log depends on the machine and not on the row, so it is taken out
    // before the rest is compared whole.
    EXPECT_EQ(without_system_log_warning(r.err), c.err);
    run("ls '" + dir.path() + "' > '" + path(".names") + "'");
    std::istringstream listed(file(".names")), expected(c.names);
    // Both lists are split at blanks and compared as sets, so a row may write its extra name at
    // the end, wherever ls sorts it. This works as long as no file name in the rows holds a blank.
    EXPECT_EQ(std::set<std::string>(std::istream_iterator<std::string>(listed),
                                    {}),
              std::set<std::string>(
                  std::istream_iterator<std::string>(expected), {}));
  }

  // What restore says it keeps and removes is what it keeps and removes:
  // the file as it is now counts among the backups kept, and the one it
  // came from is kept for a retry, whatever its age.
  struct Kept {
    // The limit given, the number of the backup restored from, what must be said from the list of
    // kept backups on, and the names that must be gone afterwards.
    std::string keep, chosen, said;
    std::vector<std::string> gone;
  };
  // Backups 1 to 3 exist and the present file becomes 4, which counts towards the limit; the one
  // restored from does not. Keep 2, restore 3: 4 and 2 fill the limit, 3 stays besides, 1 goes.
  // Keep 2, restore 1: 4 and 3 fill it, 1 stays besides, 2 goes. Keep 1, restore 1: 4 alone fills
  // it, so 3 and 2 go.
  for (const Kept &k : {
           Kept{"2", "3",
                "the backups kept: keys.txt.~3~ (restored from, so kept for a "
                "retry), keys.txt.~2~\nkeldra-keys: the oldest backup "
                "'keys.txt.~1~' will be removed (--keep-backups 2)\n",
                {"keys.txt.~1~"}},
           Kept{"2", "1",
                "the backups kept: keys.txt.~3~, keys.txt.~1~ (restored from, "
                "so kept for a retry)\nkeldra-keys: the oldest backup "
                "'keys.txt.~2~' will be removed (--keep-backups 2)\n",
                {"keys.txt.~2~"}},
           Kept{"1", "1",
                "the backups kept: keys.txt.~1~ (restored from, so kept for a "
                "retry)\nkeldra-keys: the oldest backup 'keys.txt.~3~' will "
                "be removed (--keep-backups 1)\nkeldra-keys: the oldest "
                "backup 'keys.txt.~2~' will be removed (--keep-backups 1)\n",
                {"keys.txt.~2~", "keys.txt.~3~"}},
       }) {
    SCOPED_TRACE("--keep-backups " + k.keep + " --backup " + k.chosen);
    reset();
    dir.write("keys.txt.~2~", backup);
    dir.write("keys.txt.~3~", backup);
    const ToolRun r = tool("--keep-backups " + k.keep +
                           " restore --filename keys.txt --backup " + k.chosen +
                           " --yes");
    EXPECT_EQ(r.status, 0) << r.err;
    // The search starts inside the line about the present file and runs on into the expected text,
    // so the list of backups must follow it directly. What stands before, such as the warning
    // about key 2, is left to the rows above.
    EXPECT_NE(r.err.find("is now is kept as keys.txt.~4~\nkeldra-keys: " +
                         k.said),
              std::string::npos)
        << r.err;
    for (const std::string name : {"keys.txt.~1~", "keys.txt.~2~",
                                   "keys.txt.~3~", "keys.txt.~4~"})
      EXPECT_EQ(kind_at(name),
                std::count(k.gone.begin(), k.gone.end(), name) ? "nothing"
                                                                : "file")
          << name;
  }

  // The number restore says the file as it is now is kept under is the one
  // it is kept under: past the highest regular backup, whatever else
  // stands at a backup's name; and where none is left, that it is not kept.
  reset();
  // A folder takes the name of backup 4, while the regular backups are 1 and 2. The next number
  // must be 2 + 1 = 3: counting the folder would give 5, and announcing one number while writing
  // under another would mislead whoever wants to go back.
  ASSERT_EQ(mkdir(path("keys.txt.~4~").c_str(), 0700), 0);
  dir.write("keys.txt.~2~", backup);
  const ToolRun gap = tool("restore --filename keys.txt --backup 1 --yes");
  EXPECT_EQ(gap.status, 0) << gap.err;
  EXPECT_NE(gap.err.find("\nkeldra-keys: 'keys.txt' as it is now is kept as "
                         "keys.txt.~3~\n"),
            std::string::npos)
      << gap.err;
  // The backup must hold the two keys that keys.txt had before the restore, which proves that the
  // file was saved before it was replaced.
  EXPECT_EQ(file("keys.txt.~3~"), plain);
  // 999999999 is the highest number --backup takes, so no number is left after it. restore then
  // says that the present file cannot be kept and exits 1, where --keep-backups 0 would have been
  // a choice not to keep it.
  dir.write("keys.txt.~999999999~", backup);
  const ToolRun full = tool("restore --filename keys.txt --backup 1 --yes");
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("\nkeldra-keys: 'keys.txt' as it is now cannot be "
                          "kept: no backup number is left\n"),
            std::string::npos)
      << full.err;
}

// diff's trouble, exit 2, is said whole on standard error, with the
// server's own reports where it would refuse a file; nothing goes out.
TEST_F(KeldraKeysConventions, DiffTroubleIsSaidWhole) {
  const std::string plain = "1;" + hex_digits(64, 1) + "\n2;" +
                            hex_digits(32, 2) + "\n";
  dir.write("pass", "a file key strong enough for the tests\n");
  dir.write("keys.txt", plain);
  ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc --filekey-file pass")
                .status,
            0);
  // One row opens keys.enc with keys.txt for its file key.
  ASSERT_TRUE(reseal_until_refused("keys.txt", "keys.enc", "pass", "keys.txt"));
  dir.write("bad.txt", "1;0011\n");
  // The text is filled up to one byte over the 1048576 that are read. The filling starts on a new
  // line with the comment sign, so the keys before it are well formed and only the size can be the
  // reason for the refusal.
  dir.write("big.txt", plain + std::string(1048577 - plain.size(), '#'));
  const std::string k = "keldra-keys: ";
  struct Case {
    std::string files, err;
  };
  // Only the first row has a report of the server, and it comes before the tool's own line, so
  // that the place in the file is read first and the conclusion after it. The last row gives the
  // second file a key of its own, hence no advice to do so follows the message.
  for (const Case &c : {
           Case{"keys.txt bad.txt",
                "[ERROR] Invalid key at bad.txt line 1, column 7\n" + k +
                    "the server would refuse 'bad.txt'\n"},
           Case{"keys.txt missing.txt",
                k + "can't open 'missing.txt': No such file or directory\n"},
           Case{"big.txt keys.txt", k + "'big.txt' is 1048577 bytes, over the "
                                        "1048576 the server reads\n"},
           Case{"keys.enc keys.txt",
                k + "'keys.enc' is encrypted; give its file key "
                    "(--filekey-file, --filekey-fd, --filekey-credential or "
                    "--filekey)\n"},
           Case{"keys.enc keys.enc --filekey-file pass --new-filekey-file "
                "keys.txt",
                k + "can't decrypt 'keys.enc': wrong file key?\n"},
       }) {
    SCOPED_TRACE(c.files);
    // diff could ask for a file key at a terminal. With /dev/null as input it has to say instead
    // which options would supply one.
    const ToolRun r = tool("diff " + c.files, "", "< /dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// What restore says before it goes on is what it will do: whether the
// keys stay the same, in which form the backup goes in place, and what
// becomes of the file as it is now; each said whole.
TEST_F(KeldraKeysConventions, RestoreSaysWhatGoesInPlace) {
  const std::string file_key = "a file key strong enough for the tests";
  dir.write("pass", file_key + "\n");
  dir.write("other", "another file key, just as strong\n");
  const std::string plain = "1;" + hex_digits(64, 1) + "\n2;" +
                            hex_digits(32, 2) + "\n";
  dir.write("keys.txt", plain);
  ASSERT_EQ(tool("encrypt --in keys.txt --out keys.enc --filekey-file pass")
                .status,
            0);
  ASSERT_EQ(tool("encrypt --in keys.txt --out other.enc --filekey-file other")
                .status,
            0);
  // The row whose file cannot be opened depends on this: the key in pass has to be refused for
  // other.enc every time, not only in 255 runs of 256.
  ASSERT_TRUE(reseal_until_refused("keys.txt", "other.enc", "other", "pass"));
  const std::string sealed = file("keys.enc"), other = file("other.enc");
  const std::string k = "keldra-keys: ";
  struct Case {
    // now is the text of the file before the restore, and an empty one means that there is no
    // file. err is the plan announced, which both runs print; the line that ends each run is added
    // in the loop.
    std::string what, file, now, backup, options, err;
  };
  // The rule behind the rows is that the server's filekey setting need not change: a sealed backup
  // of a plain file goes in plain, and a plain backup of a sealed file is sealed under the key in
  // use. Only where the present file cannot be opened does the backup go in as it is. A key gained
  // is announced without the word "warning", since no data is lost by it.
  for (const Case &c : {
           Case{"the same keys", "keys.txt", plain, plain, "",
                k + "the backup serves the same keys as 'keys.txt'\n" + k +
                    "'keys.txt' is replaced by 'keys.txt.~1~'\n" + k +
                    "'keys.txt' as it is now is kept as keys.txt.~2~\n" + k +
                    "the backups kept: keys.txt.~1~ (restored from, so kept "
                    "for a retry)\n"},
           // a key the backup adds is said, not warned of
           Case{"a key more", "keys.txt", plain,
                plain + "3;" + hex_digits(64, 3) + "\n", "",
                k + "added key 3 (256 bits)\n" + k +
                    "'keys.txt' is replaced by 'keys.txt.~1~'\n" + k +
                    "'keys.txt' as it is now is kept as keys.txt.~2~\n" + k +
                    "the backups kept: keys.txt.~1~ (restored from, so kept "
                    "for a retry)\n"},
           Case{"none kept", "keys.txt", plain, plain, "--keep-backups 0 ",
                k + "the backup serves the same keys as 'keys.txt'\n" + k +
                    "'keys.txt' is replaced by 'keys.txt.~1~'\n" + k +
                    "'keys.txt' as it is now is not kept (--keep-backups 0)\n" +
                    k + "the backups kept: keys.txt.~1~ (restored from, so "
                        "kept for a retry)\n"},
           Case{"the file gone", "keys.txt", "", plain, "",
                k + "'keys.txt' is replaced by 'keys.txt.~1~'\n" + k +
                    "'keys.txt' as it is now is not kept (there is none)\n" +
                    k + "the backups kept: keys.txt.~1~ (restored from, so "
                        "kept for a retry)\n"},
           Case{"a sealed backup of a plain file", "keys.txt", plain, sealed,
                "--backup-filekey-file pass ",
                k + "the backup serves the same keys as 'keys.txt'\n" + k +
                    "'keys.txt.~1~' is encrypted; its keys are written plain, "
                    "as 'keys.txt' is, so the server's filekey setting stays "
                    "empty\n" +
                    k + "'keys.txt' is replaced by 'keys.txt.~1~'\n" + k +
                    "'keys.txt' as it is now is kept as keys.txt.~2~\n" + k +
                    "the backups kept: keys.txt.~1~ (restored from, so kept "
                    "for a retry)\n"},
           Case{"a plain backup of a sealed file", "keys.enc", sealed, plain,
                "--filekey-file pass ",
                k + "the backup serves the same keys as 'keys.enc'\n" + k +
                    "the keys of 'keys.enc.~1~' are sealed under the file key "
                    "of 'keys.enc', so the server's filekey setting needs no "
                    "change\n" +
                    k + "'keys.enc' is replaced by 'keys.enc.~1~'\n" + k +
                    "'keys.enc' as it is now is kept as keys.enc.~2~\n" + k +
                    "the backups kept: keys.enc.~1~ (restored from, so kept "
                    "for a retry)\n"},
           Case{"a file the file key does not open", "keys.enc", other,
                sealed, "--filekey-file pass ",
                k + "warning: 'keys.enc' cannot be read with this file key; "
                    "the backup takes its place as it is\n" +
                    k + "'keys.enc' is replaced by 'keys.enc.~1~'\n" + k +
                    "'keys.enc' as it is now is kept as keys.enc.~2~\n" + k +
                    "the backups kept: keys.enc.~1~ (restored from, so kept "
                    "for a retry)\n"},
       }) {
    SCOPED_TRACE(c.what);
    // The run with --yes leaves a new file and a backup 2 behind, for one of the two names. Both
    // sets are removed before each row, or the next backup would be numbered 3 and the announced
    // names would be wrong. unlink fails for names not there, which does no harm.
    for (const char *name : {"keys.txt", "keys.enc", "keys.txt.~1~",
                             "keys.enc.~1~", "keys.txt.~2~", "keys.enc.~2~"})
      unlink(path(name).c_str());
    if (!c.now.empty())
      dir.write(c.file, c.now);
    dir.write(c.file + ".~1~", c.backup);
    // --keep-backups is an option of the program and must stand before the command, the file key
    // options after it; one field of the row holds either kind. "--keep-backups 0 " goes in front,
    // "--filekey-file pass " behind. The blank at the end of each is needed, as the next word is
    // joined on directly.
    const std::string options =
        c.options.rfind("--keep", 0) == 0 ? c.options : "";
    const std::string own = options.empty() ? c.options : "";
    // The first run leaves out --yes and has no terminal, so restore prints its plan and stops
    // with status 1. The second run, started from the same files, must print the same plan and
    // carry it out.
    const ToolRun asked = tool(options + "restore --filename " + c.file + " " +
                                   own,
                               "", "< /dev/null");
    EXPECT_EQ(asked.status, 1);
    EXPECT_EQ(without_system_log_warning(asked.err),
              c.err + k + "nothing was changed; to go on without a terminal, "
                          "give --yes\n");
    // Where the row has no file to begin with, both sides are empty.
    EXPECT_EQ(file(c.file), c.now) << "nothing was changed";
    const ToolRun done = tool(options + "restore --filename " + c.file + " " +
                              own + "--yes");
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(without_system_log_warning(done.err),
              c.err + k + "restored '" + c.file + "' from '" + c.file +
                  ".~1~'\n");
    // In the form the server reads the file in, under its file key.
    const std::string now = file(c.file);
    // The form follows the name restored to and not the form of the backup: keys.enc must end up a
    // container and keys.txt must not, also in the two rows where file and backup differ in this.
    EXPECT_EQ(keyfile::is_container(now), c.file == "keys.enc");
    const auto text = keyfile::open_container(now, file_key);
    const auto backup_text = keyfile::open_container(c.backup, file_key);
    // Sealed bytes cannot be compared, as the salt differs, so both sides are brought to plain
    // text first. A backup that does not open as a container is plain already and stands for
    // itself. If the restored keys.enc did not open, its raw bytes would be compared and the
    // expectation would fail, without reading an empty result.
    EXPECT_EQ(c.file == "keys.enc" && text ? std::string(text->view()) : now,
              backup_text ? std::string(backup_text->view()) : c.backup);
  }

  // And what it refuses to put in place, and why, nothing changed.
  const std::string big = plain + std::string(1048577 - plain.size(), '#');
  struct Refusal {
    // An empty backup means that none is made, and "/" means a folder in its place; other text is
    // written as the backup's contents.
    std::string what, now, backup, options, err;
  };
  // The two rows with a folder differ in who chose it. Without --backup the tool looks for one it
  // can restore and finds none; with --backup 1 the folder was asked for by number, and the answer
  // is about that one. The size limit is tested on both sides, as a file too large to be read
  // cannot be compared with its backup either.
  for (const Refusal &c : {
           Refusal{"no backup yet", plain, "", "", "no backups of 'keys.txt' yet"},
           Refusal{"a backup too large for the server", plain, big, "",
                   "'keys.txt.~1~' is 1048577 bytes, over the 1048576 the "
                   "server reads; 'keys.txt' is unchanged"},
           Refusal{"a file too large for the server", big, plain, "",
                   "'keys.txt' is 1048577 bytes, over the 1048576 the server "
                   "reads; nothing was written"},
           Refusal{"a folder, the newest", plain, "/", "",
                   "none of the backups of 'keys.txt' is one that can be "
                   "restored (keldra-keys check names each)"},
           Refusal{"a folder, asked for", plain, "/", "--backup 1",
                   "'keys.txt.~1~' is a folder; it is no backup, and is never "
                   "restored"},
           Refusal{"a backup the server refuses", plain, "1;0011\n", "",
                   "the server would refuse 'keys.txt.~1~'; 'keys.txt' is "
                   "unchanged"},
       }) {
    SCOPED_TRACE(c.what);
    // rm -rf and not unlink, since the row before may have left a folder under the name.
    run("rm -rf '" + path("keys.txt.~1~") + "' '" + path("keys.txt.~2~") + "'");
    dir.write("keys.txt", c.now);
    if (c.backup == "/")
      ASSERT_EQ(mkdir(path("keys.txt.~1~").c_str(), 0700), 0);
    else if (!c.backup.empty())
      dir.write("keys.txt.~1~", c.backup);
    const ToolRun r =
        tool("restore --filename keys.txt --yes " + c.options);
    EXPECT_EQ(r.status, 1);
    const std::string said = without_system_log_warning(r.err);
    // Reports of the server may come first, as for the backup it refuses, so the comparison starts
    // at the tool's own first line and then runs to the end. If there were no such line, find
    // would give npos and substr would throw, which fails the test too.
    EXPECT_EQ(said.substr(said.find(k)), k + c.err + "\n");
    EXPECT_EQ(file("keys.txt"), c.now);
  }
  // An encrypted file, and no file key given nor a terminal to ask at.
  dir.write("keys.enc", sealed);
  dir.write("keys.enc.~1~", plain);
  // --yes is given, so the refusal cannot be about consent. The backup is plain and could be read
  // without a key; the key is needed all the same, for the file it replaces is sealed.
  const ToolRun keyless = tool("restore --filename keys.enc --yes", "",
                               "< /dev/null");
  EXPECT_EQ(keyless.status, 1);
  EXPECT_EQ(without_system_log_warning(keyless.err),
            k + "'keys.enc' is encrypted; give its file key (--filekey-file, "
                "--filekey-fd, --filekey-credential or --filekey)\n");
  EXPECT_EQ(file("keys.enc"), sealed);
}

// Scripts read the JSON by its names, which are kept from one release to
// the next: every object of every --json, on success, refusal, failure and
// usage error, has exactly the names the manual gives, in its order, each
// value of its type; and what it says is what was found.
TEST_F(KeldraKeysConventions, EveryJsonOutputHasItsNamesAndTypes) {
  // gmtime gives the time in UTC, which the Z at the end claims; local time would shift the age by
  // some hours. The text is 20 characters long, so the buffer of 32 has room for it and its end.
  const auto utc_from_now = [](long offset) {
    const std::time_t when = std::time(nullptr) + offset;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&when));
    return std::string(text);
  };
  // Three days and one hour back. Whole days are counted, so the age is 3, and the hour keeps it
  // so if the clocks or the rounding differ by a little; it would take 23 hours more to become 4.
  // At 3 days the key is past the --max-age 2 of the first row.
  const std::string made = utc_from_now(-3 * 86400 - 3600);
  const std::string plugin = KELDRA_PLUGIN_PATH;
  // Only key 2 has a comment line above it, with a time and a label. Key 1 has none, and so tests
  // that "made", "age_days" and "label" are null there and not left out.
  dir.write("keys.txt", "1;" + hex_digits(64, 1) + "\n# keldra-keys: key 2 "
                        "made " + made + " by root, label \"payments\"\n2;" +
                        hex_digits(32, 2) + "\n");
  dir.write("keys.txt.~1~", file("keys.txt"));
  // 30 hex digits are 15 bytes, which is no key length the server takes. As a backup this gives
  // "loads" false, and the folder made next gives null, since there is nothing to load; the intact
  // backup 1 gives true.
  dir.write("keys.txt.~2~", "1;" + hex_digits(30, 1) + "\n");
  ASSERT_EQ(mkdir(path("keys.txt.~3~").c_str(), 0700), 0);
  dir.write("bad.txt", "1;" + hex_digits(30, 1) + "\n");
  // Against old.txt each id has a different fate: 1 has other bytes of the same length, 2 grows
  // from 32 digits to 48 and so from 128 bits to 192, 3 is new and 4 is gone. One comparison thus
  // fills all four lists of diff.
  dir.write("new.txt", "1;" + hex_digits(64, 5) + "\n2;" + hex_digits(48, 2) +
                           "\n3;" + hex_digits(64, 3) + "\n");
  dir.write("old.txt", "1;" + hex_digits(64, 1) + "\n2;" + hex_digits(32, 2) +
                           "\n4;" + hex_digits(64, 4) + "\n");

  // A shape is JSON with the name of a type where the value would be, and a bar between types
  // where either will do. In a list, the one shape given describes its items, whatever their
  // number; an empty list stands for an empty list.
  const std::string key = "{\"id\": \"int\", \"bits\": \"int\", \"version\": "
                          "\"int\", \"made\": \"str|null\", \"age_days\": "
                          "\"int|null\", \"label\": \"str|null\", \"newest\": "
                          "\"bool\"}";
  const std::string backup = "{\"file\": \"str\", \"number\": \"int\", "
                             "\"loads\": \"bool|null\", \"problem\": "
                             "\"str|null\"}";
  // check and list share one set of names, whatever the outcome, so these are written once and
  // only what varies is passed in. The arguments are pieces of JSON, hence the quotes inside them:
  // "\"null\"" is the type null, and leaving out the inner quotes would make it a value.
  const auto findings = [](const std::string &file, const std::string &plugin_path,
                           const std::string &error, const std::string &keys,
                           const std::string &backups,
                           const std::string &warnings,
                           const std::string &reports) {
    return "{\"file\": " + file + ", \"plugin\": " + plugin_path +
           ", \"accepted\": \"bool\", \"error\": " + error + ", \"keys\": " +
           keys + ", \"system_key\": \"bool\", \"backups\": " + backups +
           ", \"warnings\": " + warnings + ", \"reports\": " + reports + "}";
  };
  const auto diff = [](const std::string &sides, const std::string &same,
                       const std::string &error, const std::string &changes,
                       const std::string &reports) {
    // The lists of changes bring their own leading comma, because they can be absent altogether.
    // With trouble there was no comparison, and the object then has no "added" and the like; empty
    // lists would claim that nothing had changed.
    return "{\"old\": " + sides + ", \"new\": " + sides + ", \"same\": " +
           same + ", \"error\": " + error + changes + ", \"reports\": " +
           reports + "}";
  };
  const std::string changes =
      ", \"added\": [{\"id\": \"int\", \"new_bits\": \"int\"}], \"removed\": "
      "[{\"id\": \"int\", \"old_bits\": \"int\"}], \"changed\": [{\"id\": "
      "\"int\", \"old_bits\": \"int\", \"new_bits\": \"int\"}], \"resized\": "
      "[{\"id\": \"int\", \"old_bits\": \"int\", \"new_bits\": \"int\"}]";
  const std::string no_changes = ", \"added\": [], \"removed\": [], "
                                 "\"changed\": [], \"resized\": []";
  struct Case {
    std::string command;
    int status;
    std::string shape;
    std::string python; // what must hold of d, the object
  };
  // The first row brings three things together: a key too old, which is a warning yet leaves
  // status 0 as --strict is not given; backups listed from the highest number down; and a folder
  // among them. In bad.txt the column is 33: two characters for "1;", thirty digits, and the place
  // after them. A single quote in an expected text is spelled \x27 for Python, as the shell's
  // quotes around the expression allow none.
  for (const Case &c : {
           Case{"check --json --filename keys.txt --max-age 2 --plugin " +
                    plugin,
                0,
                findings("\"str\"", "\"str\"", "\"null\"", "[" + key + "]",
                         "[" + backup + "]", "[\"str\"]", "[]"),
                "d[\"file\"] == \"keys.txt\" and d[\"plugin\"] == \"" + plugin +
                    "\" and d[\"accepted\"] and d[\"system_key\"] and "
                    "d[\"keys\"] == [{\"id\": 1, \"bits\": 256, \"version\": "
                    "1, \"made\": None, \"age_days\": None, \"label\": None, "
                    "\"newest\": False}, {\"id\": 2, \"bits\": 128, "
                    "\"version\": 1, \"made\": \"" + made + "\", "
                    "\"age_days\": 3, \"label\": \"payments\", \"newest\": "
                    "True}] and d[\"backups\"] == [{\"file\": "
                    "\"keys.txt.~3~\", \"number\": 3, \"loads\": None, "
                    "\"problem\": \"is a folder\"}, {\"file\": "
                    "\"keys.txt.~2~\", \"number\": 2, \"loads\": False, "
                    "\"problem\": None}, {\"file\": \"keys.txt.~1~\", "
                    "\"number\": 1, \"loads\": True, \"problem\": None}] and "
                    "d[\"warnings\"] == [\"the newest key, 2, was made 3 days "
                    "ago, at or past --max-age 2: add a key for new data "
                    "(keldra-keys add)\"]"},
           Case{"check --json --filename bad.txt --plugin " + plugin, 1,
                findings("\"str\"", "\"str\"", "\"null\"", "[]", "[]", "[]",
                         "[\"str\"]"),
                "not d[\"accepted\"] and not d[\"system_key\"] and "
                "d[\"reports\"] == [\"[ERROR] Invalid key at bad.txt line 1, "
                "column 33\"]"},
           Case{"list --json --filename keys.txt", 0,
                findings("\"str\"", "\"str\"", "\"null\"", "[" + key + "]",
                         "\"null\"", "[]", "[]"),
                "d[\"accepted\"] and [k[\"id\"] for k in d[\"keys\"]] == [1, 2]"},
           Case{"list --json --filename missing.txt", 2,
                findings("\"str\"", "\"null\"", "\"str\"", "[]", "\"null\"",
                         "[]", "[]"),
                "not d[\"accepted\"] and d[\"file\"] == \"missing.txt\""},
           Case{"check --json --filen keys.txt", 2,
                findings("\"null\"", "\"null\"", "\"str\"", "[]", "\"null\"",
                         "[]", "[]"),
                "not d[\"accepted\"] and not d[\"system_key\"]"},
           Case{"diff --json old.txt new.txt", 1,
                diff("\"str\"", "\"bool\"", "\"null\"", changes, "[]"),
                "d[\"old\"] == \"old.txt\" and d[\"new\"] == \"new.txt\" and "
                "not d[\"same\"] and d[\"added\"] == [{\"id\": 3, "
                "\"new_bits\": 256}] and d[\"removed\"] == [{\"id\": 4, "
                "\"old_bits\": 256}] and d[\"resized\"] == [{\"id\": 2, "
                "\"old_bits\": 128, \"new_bits\": 192}] and d[\"changed\"] == "
                "[{\"id\": 1, \"old_bits\": 256, \"new_bits\": 256}]"},
           Case{"diff --json old.txt old.txt", 0,
                diff("\"str\"", "\"bool\"", "\"null\"", no_changes, "[]"),
                "d[\"same\"]"},
           Case{"diff --json old.txt bad.txt", 2,
                diff("\"str\"", "\"null\"", "\"str\"", "", "[\"str\"]"),
                "d[\"error\"] == \"the server would refuse \\x27bad.txt\\x27\""},
           Case{"diff --json old.txt missing.txt", 2,
                diff("\"str\"", "\"null\"", "\"str\"", "", "[]"),
                "\"missing.txt\" in d[\"error\"]"},
           Case{"diff --json old.txt", 2,
                diff("\"null\"", "\"null\"", "\"str\"", "", "[]"),
                "\"two files\" in d[\"error\"]"},
       }) {
    SCOPED_TRACE(c.command);
    const ToolRun r = tool(c.command);
    EXPECT_EQ(r.status, c.status) << r.err;
    dir.write("out.json", r.out);
    const std::string why = path("why");
    // The object is checked twice. First its names, their order and the types are held against the
    // shape, then single values against the expression. The first would not notice a wrong number,
    // nor the second a name too many.
    EXPECT_EQ(run("python3 '" + std::string(JSON_SHAPE_PATH) + "' '" +
                  c.shape + "' '" + path("out.json") + "' > '" + why + "'"),
              0)
        << file("why") << r.out;
    EXPECT_EQ(run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1]));"
                  " sys.exit(0 if (" + c.python + ") else 1)' '" +
                  path("out.json") + "'"),
              0)
        << r.out;
  }
}

// bash, zsh and fish, each run as it completes: the same commands,
// options and FILE: paths, and for each command the options of its --help.
TEST_F(KeldraKeysConventions, CompletionFindsCommandsOptionsAndFilePaths) {
  // An empty file will do, since completion looks only at names.
  dir.write("keys.filekey", "");
  struct Case {
    std::string line;
    std::vector<std::string> offered, not_offered;
    std::vector<std::string> fish_offered; // fish's own words, where other
  };
  const std::vector<Case> cases = {
      Case{"keldra-keys --", {"--keep-backups", "--audit-log", "--help",
                              "--version"}, {"--filename"}, {}},
      Case{"keldra-keys --keep-backups 2 ad", {"add"}, {}, {}},
      Case{"keldra-keys chec", {"check"}, {}, {}},
      Case{"keldra-keys he", {"help"}, {}, {}},
      Case{"keldra-keys help dec", {"decrypt"}, {}, {}},
      Case{"keldra-keys check --", {"--filename", "--help", "--json"},
           {"--keep-backups"}, {}},
      Case{"keldra-keys check --filekey ", {"FILE:"}, {}, {}},
      // one word to fish; bash and zsh complete what follows FILE:
      Case{"keldra-keys check --filekey FILE:keys.fi", {"keys.filekey"},
           {"FILE:keys.filekey"}, {"FILE:keys.filekey"}},
      Case{"keldra-keys restore --backup-filekey FILE:keys.fi",
           {"keys.filekey"}, {}, {"FILE:keys.filekey"}},
      Case{"keldra-keys check --filekey-file keys.fi", {"keys.filekey"}, {},
           {}},
      Case{"keldra-keys restore --", {"--backup", "--backup-filekey-file",
                                      "--filekey-credential", "--help"},
           {"--keep-backups"}, {}},
  };
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    // For bash the shell is not enough: the bash-completion library has to be readable too. For
    // the other two it is enough that the command is found.
    const std::string needs =
        shell == "bash" ? "test -r /usr/share/bash-completion/bash_completion"
                        : "command -v " + shell + " >/dev/null";
    // A shell that is not there is named in the output and passed over, while the rest are still
    // tested. A skip of the whole test would hide that they had run.
    if (run(needs) != 0) {
      std::printf("not run: %s completion, as %s is not installed "
                  "(scripts/setup installs it)\n",
                  shell.c_str(), shell.c_str());
      continue;
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      const std::string words = " " + completed(c.line, shell);
      // Where a case has words of fish's own, they take the place of the common ones. The words
      // not to be offered are then left out too, because for FILE:keys.fi the list for bash and
      // zsh forbids the very word that fish must give.
      const bool own = shell == "fish" && !c.fish_offered.empty();
      for (const std::string &w : own ? c.fish_offered : c.offered)
        EXPECT_NE(words.find(" " + w + " "), std::string::npos) << words;
      if (own)
        continue;
      for (const std::string &w : c.not_offered)
        EXPECT_EQ(words.find(" " + w + " "), std::string::npos) << words;
    }
    // Each command's options in the completion are those of its --help.
    for (const char *command :
         {"check", "list", "generate", "generate-filekey", "encrypt",
          "decrypt", "add", "rekey", "remove", "edit", "restore", "diff",
          "systemd-unit"}) {
      SCOPED_TRACE(command);
      const std::string words =
          " " + completed("keldra-keys " + std::string(command) + " --",
                          shell);
      std::istringstream help(tool(std::string(command) + " --help").out);
      for (std::string line; std::getline(help, line);) {
        std::smatch m;
        // The two blanks at the start, then perhaps a short form such as "-h,", and then the long
        // name: this picks the option lines out of the help and leaves the usage line and the
        // headings.
        if (std::regex_search(line, m, std::regex("^  (?:-.,)?(--[a-z-]+)"))) {
          // A blank is asked for on both sides of the name. Without the one after it, --filekey
          // would count as completed as soon as --filekey-file was.
          EXPECT_NE(words.find(" " + m[1].str() + " "), std::string::npos)
              << m[1] << " is not completed";
        }
      }
    }
  }
  for (const char *shell : {"zsh -n", "fish --no-execute"}) {
    // The first four characters are "fish" for the one and "zsh " for the other, with its blank,
    // which is why the comparison below has a blank as well. In the shell command the blank does
    // no harm.
    const std::string program = std::string(shell).substr(0, 4);
    if (run("command -v " + program + " >/dev/null") != 0)
      continue;
    const std::string file_name =
        beside(COMPLETION_PATH, program == "zsh " ? "zsh" : "fish");
    // Both calls only parse the completion file and run nothing in it, so this finds mistakes in
    // parts that no completed line above has reached.
    EXPECT_EQ(run(std::string(shell) + " '" + file_name + "'"), 0) << shell;
  }
}

// The manual has every option of every command, in that command's
// synopsis, and what else a manual page needs.
TEST_F(KeldraKeysConventions, TheManualHasWhatHelpHas) {
  std::ifstream in(MAN_SOURCE_PATH);
  const std::string page((std::istreambuf_iterator<char>(in)), {});
  // --help lists the commands under the word its usage line uses.
  const std::string overview = tool("--help").out;
  // The commands are looked for only from this heading on. Names in the text above it cannot then
  // pass for an entry in the list.
  const size_t listed = overview.find("\nCommands:\n");
  EXPECT_NE(listed, std::string::npos) << overview;
  for (const char *command :
       {"check", "list", "generate", "generate-filekey", "encrypt", "decrypt",
        "add", "rekey", "remove", "edit", "restore", "diff", "systemd-unit"}) {
    SCOPED_TRACE(command);
    // The blank after the name keeps "generate" from being found in the line of
    // "generate-filekey".
    EXPECT_NE(overview.find("\n  " + std::string(command) + " ", listed),
              std::string::npos);
    const std::string head = "\n*" + std::string(command) + "* ";
    const size_t at = page.find(head);
    ASSERT_NE(at, std::string::npos) << "no entry";
    // A synopsis is the one line that starts with the command's name. at points to the line end
    // before it, so the search for the next one starts at at + 1; from at it would find the same
    // one again and give an empty synopsis.
    const std::string synopsis =
        page.substr(at, page.find('\n', at + 1) - at);
    std::istringstream help(tool(std::string(command) + " --help").out);
    for (std::string line; std::getline(help, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, std::regex("^  (?:-.,)?--([a-z-]+)")) ||
          m[1] == "help")
        continue;
      // The name is copied out because m is used again for the value further down, and with it
      // m[1] changes its meaning.
      const std::string option = m[1];
      const bool named =
          synopsis.find("*--" + option + "*") != std::string::npos ||
          // the ways of each file key, named together
          (option.find("filekey") != std::string::npos &&
           synopsis.find("file key_") != std::string::npos);
      EXPECT_TRUE(named) << "--" << option << " is not in: " << synopsis;
      // A value's name is the manual's.
      if (std::regex_search(line, m,
                            std::regex("^  (?:-.,)?--[a-z-]+ ([A-Z]+)\\b")) &&
          synopsis.find("*--" + option + "*") != std::string::npos) {
        EXPECT_NE(synopsis.find("*--" + option + "* _" + m[1].str() + "_"),
                  std::string::npos)
            << line << " against " << synopsis;
      }
    }
  }
  for (const char *part :
       {"# ENVIRONMENT", "# EXIT STATUS", "# CRYPTOPERIOD", "NIST SP 800-57",
        "*VISUAL*", "*EDITOR*", "*XDG_RUNTIME_DIR*", "keldra-keys(1) \"Keldra",
        // where edit's copy lives, and its hidden name while it is made
        "_$XDG_RUNTIME_DIR/keldra-edit-XXXXXXXX/keys.txt_",
        "_/dev/shm/keldra-edit-XXXXXXXX/keys.txt_", "_.keldra-edit-XXXXXXXX_",
        // the rule of the exit statuses
        "2 when the fix is to the command line, 1 when it is to what the\n"
        "command line named", "*keldra-keys* *help* [_command_]"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // Each example of a change that asks runs without a terminal.
  const std::string examples = page.substr(page.find("# EXAMPLES"));
  for (const char *asking : {"keldra-keys rekey", "keldra-keys remove",
                             "keldra-keys restore"}) {
    for (size_t at = examples.find(asking); at != std::string::npos;
         at = examples.find(asking, at + 1)) {
      // An example runs to the next blank line. --yes may therefore stand on a later line of a
      // command that is continued, but not in the example after it. For the last one npos takes
      // the rest of the page.
      const size_t end = examples.find("\n\n", at);
      EXPECT_NE(examples.substr(at, end - at).find("--yes"),
                std::string::npos)
          << examples.substr(at, end - at);
    }
  }
  EXPECT_EQ(page.find("@"), std::string::npos) << "every value filled in";
}

// The commands are those of the tool's command table, as --help lists
// them; a command added there is completed by bash, zsh and fish, with the
// options of its own --help, and has its synopsis in the manual, or this
// fails. What each shell offers where a command goes is the table's, and
// help.
TEST_F(KeldraKeysConventions, CompletionAndManualFollowTheCommandTable) {
  // The names are read from the tool and not written down here, unlike the lists in the tests
  // above. That is what makes a command added to the tool come under this test by itself.
  std::vector<std::string> table;
  {
    std::istringstream listed(tool("--help").out);
    bool in_commands = false;
    for (std::string line; std::getline(listed, line);) {
      std::smatch m;
      // This has to be asked first, for the heading also ends in a colon and would otherwise
      // switch the list off. An empty line or another heading ends the list, so option lines are
      // never taken for commands.
      if (line == "Commands:")
        in_commands = true;
      else if (in_commands &&
               std::regex_search(line, m, std::regex("^  ([a-z-]+) ")))
        table.push_back(m[1]);
      else if (line.empty() || line.back() == ':')
        in_commands = false;
    }
  }
  // An overview laid out in another way would leave the table empty or short, and the loops over
  // it would then have little or nothing to check.
  ASSERT_GT(table.size(), 5u) << "no command table in --help";
  std::ifstream in(MAN_SOURCE_PATH);
  const std::string page((std::istreambuf_iterator<char>(in)), {});
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    if (run(shell == "bash"
                ? "test -r /usr/share/bash-completion/bash_completion"
                : "command -v " + shell + " >/dev/null") != 0)
      continue;
    std::set<std::string> offered, wanted(table.begin(), table.end());
    // help is a word the shells should offer but has no line of its own in the table.
    wanted.insert("help");
    std::istringstream words(completed("keldra-keys ", shell));
    // Some shells offer the program's options along with its commands at this place; words with a
    // leading dash are put aside, so that only commands are compared.
    for (std::string w; words >> w;)
      if (w[0] != '-')
        offered.insert(w);
    // Two sets are compared, so a word too many fails as much as one too few: a command taken out
    // of the tool but left in a completion file is found. Error text from the shell would also end
    // up among the words.
    EXPECT_EQ(offered, wanted) << "the commands " << shell << " completes";
  }
  for (const std::string &command : table) {
    SCOPED_TRACE(command);
    const size_t entry = page.find("\n*" + command + "* ");
    const std::string synopsis =
        entry == std::string::npos
            ? ""
            : page.substr(entry, page.find('\n', entry + 1) - entry);
    // The test goes on without an entry, so that the shells are still checked for this command.
    // The empty synopsis then also makes each option further down fail by name.
    EXPECT_FALSE(synopsis.empty()) << "no entry in the manual";
    std::vector<std::string> options;
    std::istringstream help(tool(command + " --help").out);
    for (std::string line; std::getline(help, line);) {
      std::smatch m;
      // The name is kept without its dashes, because the shells' words and the manual's markup
      // each put something different around it.
      if (std::regex_search(line, m, std::regex("^  (?:-.,)?--([a-z-]+)")))
        options.push_back(m[1]);
    }
    for (const std::string shell : {"bash", "zsh", "fish"}) {
      // Passed over without a word here, as the completion test already prints which shells are
      // not installed.
      if (run(shell == "bash"
                  ? "test -r /usr/share/bash-completion/bash_completion"
                  : "command -v " + shell + " >/dev/null") != 0)
        continue;
      const std::string words =
          " " + completed("keldra-keys " + command + " --", shell);
      // The blank before the dashes and the one after the name make this a match of the whole
      // word, for --backup as well as for --backup-filekey-file.
      for (const std::string &option : options)
        EXPECT_NE(words.find(" --" + option + " "), std::string::npos)
            << shell << " does not complete --" << option;
    }
    for (const std::string &option : options) {
      // Each command has --help and the shells must offer it, but the synopses do not repeat it.
      // For options that name a file key, the joint wording "file key" in the synopsis is enough.
      if (option == "help")
        continue;
      EXPECT_TRUE(synopsis.find("*--" + option + "*") != std::string::npos ||
                  (option.find("filekey") != std::string::npos &&
                   synopsis.find("file key_") != std::string::npos))
          << "--" << option << " is not in the manual's synopsis";
    }
  }
}

} // namespace
} // namespace keldra_test
