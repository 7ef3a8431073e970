// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Where the keys are in a host that has started keldra.so: minihost, held
// with the plugin loaded, looked at from outside as an operator or an
// attacker would, through /proc and a real core dump of it.
#include "tests/support/harness.h"

#include "core/key_entry.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace keldra_test {
namespace {

// A sanitizer's runtime in the host makes mlock do nothing, keeps the
// process from dumping core, and maps terabytes of shadow memory: nothing of
// what these tests look at is the plugin's then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif
constexpr char UNDER_A_SANITIZER[] =
    "a sanitizer's runtime in the host ignores mlock, dumps no core and "
    "maps its shadow over the host's memory";

// How the host is started.
struct HostSetup {
  // RLIMIT_MEMLOCK, and no CAP_IPC_LOCK; as it is when negative.
  long memlock_limit = -1;
  std::string dump_folder; // core dumps allowed, into this folder
};

// Exit status of a child that could not be set up as asked.
constexpr int SETUP_FAILED = 97;

// minihost started on a key file and holding the plugin started, until
// finish() or dump().
class HeldHost {
public:
  HeldHost(const std::string &key_file, const HostSetup &setup) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      start_child(key_file, setup);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    errors_ = err[0];
    // Up to "holding", or the end of its output should it stop before.
    for (char c; read(from_child_, &c, 1) == 1;) {
      out_ += c;
      if (out_.size() >= 8 && out_.compare(out_.size() - 8, 8, "holding\n") == 0) {
        holding_ = true;
        break;
      }
    }
  }
  ~HeldHost() {
    if (pid_ > 0 && !waited_)
      finish();
  }

  pid_t pid() const { return pid_; }
  bool holding() const { return holding_; }
  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }

  // Lets it deinit and exit; its exit status (-1 for a signal).
  int finish() {
    close(to_child_);
    return collect();
  }
  // Kills it with SIGABRT, which dumps its core where it may.
  int dump() {
    kill(pid_, SIGABRT);
    close(to_child_);
    return collect();
  }

private:
  [[noreturn]] static void start_child(const std::string &key_file,
                                       const HostSetup &setup) {
    if (setup.memlock_limit >= 0) {
      // Root may lock any amount: not without the capability, dropped from
      // the bounding set so that the program it becomes has none.
      if (geteuid() == 0 && prctl(PR_CAPBSET_DROP, CAP_IPC_LOCK, 0, 0, 0) != 0) {
        fprintf(stderr, "cannot drop CAP_IPC_LOCK: %s\n", strerror(errno));
        _exit(SETUP_FAILED);
      }
      rlimit limit;
      getrlimit(RLIMIT_MEMLOCK, &limit);
      limit.rlim_cur = static_cast<rlim_t>(setup.memlock_limit);
      if (limit.rlim_cur > limit.rlim_max ||
          setrlimit(RLIMIT_MEMLOCK, &limit) != 0)
        _exit(SETUP_FAILED);
    }
    if (!setup.dump_folder.empty()) {
      rlimit core;
      getrlimit(RLIMIT_CORE, &core);
      core.rlim_cur = core.rlim_max;
      if (setrlimit(RLIMIT_CORE, &core) != 0 ||
          chdir(setup.dump_folder.c_str()) != 0)
        _exit(SETUP_FAILED);
    }
    const std::string filename = "filename=" + key_file;
    execl(MINIHOST_PATH, MINIHOST_PATH, "--plugin", KELDRA_PLUGIN_PATH, "--set",
          filename.c_str(), "--hold", static_cast<char *>(nullptr));
    _exit(SETUP_FAILED);
  }

  int collect() {
    char buffer[4096];
    for (ssize_t n; (n = read(from_child_, buffer, sizeof buffer)) > 0;)
      out_.append(buffer, static_cast<size_t>(n));
    for (ssize_t n; (n = read(errors_, buffer, sizeof buffer)) > 0;)
      err_.append(buffer, static_cast<size_t>(n));
    close(from_child_);
    close(errors_);
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1, errors_ = -1;
  bool holding_ = false, waited_ = false;
  std::string out_, err_;
};

// A mapping of a process, as /proc/PID/smaps tells it.
struct Mapping {
  uintptr_t start, end;
  bool readable;
  std::string flags; // VmFlags, with a blank on each side
};

std::vector<Mapping> mappings_of(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<Mapping> all;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("VmFlags:", 0) == 0 && !all.empty()) {
      all.back().flags = " " + line.substr(8) + " ";
      continue;
    }
    // A mapping's first line: "start-end perms ...".
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3)
      all.push_back({start, end, perms[0] == 'r', ""});
  }
  return all;
}

bool has_flag(const Mapping &m, const char *flag) {
  return m.flags.find(std::string(" ") + flag + " ") != std::string::npos;
}

// Where each of `needles` stands in the memory of `pid`, by the mapping it
// is in; false when the memory cannot be read at all.
bool find_in_memory(pid_t pid, const std::vector<std::string> &needles,
                    std::vector<std::vector<Mapping>> &found) {
  found.assign(needles.size(), {});
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(),
                       O_RDONLY | O_CLOEXEC);
  if (mem < 0)
    return false;
  bool read_any = false;
  for (const Mapping &m : mappings_of(pid)) {
    if (!m.readable)
      continue;
    std::string bytes(m.end - m.start, '\0');
    const ssize_t n = pread(mem, &bytes[0], bytes.size(),
                            static_cast<off_t>(m.start));
    if (n <= 0)
      continue; // [vvar] and the like
    read_any = true;
    bytes.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < needles.size(); ++i)
      if (bytes.find(needles[i]) != std::string::npos)
        found[i].push_back(m);
  }
  close(mem);
  return read_any;
}

// A field of /proc/PID/status, in kB.
long status_kb(pid_t pid, const std::string &field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

std::string bytes_of(const std::string &hex) {
  const auto bytes = decode_hex(hex);
  return std::string(bytes.begin(), bytes.end());
}

// A key file of ids in no order, one of them given twice: the first of its
// keys was replaced, and nothing of it may stay.
struct KeyFileText {
  std::string text;
  std::vector<std::string> hex;  // the keys served
  std::string replaced_hex;      // the key a later line replaced
};

KeyFileText key_file_text() {
  KeyFileText k;
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= 200; ++id)
    ids.push_back(id * 7919u % 100003u + 1);
  ids.push_back(1); // the system key
  k.replaced_hex = hex_digits(64, 999);
  k.text = std::to_string(ids[0]) + ";" + k.replaced_hex + "\n";
  for (uint32_t id : ids) {
    k.hex.push_back(hex_digits(64, id));
    k.text += std::to_string(id) + ";" + k.hex.back() + "\n";
  }
  return k;
}

class KeyPagesInAHost : public ::testing::Test {
protected:
  void SetUp() override {
    if (SANITIZED)
      GTEST_SKIP() << UNDER_A_SANITIZER;
  }
  ScratchDir dir;
  KeyFileText keys = key_file_text();
  std::string key_file = dir.write("keys.txt", keys.text);
};

TEST_F(KeyPagesInAHost, KeysAreOnlyInLockedPagesLeftOutOfDumps) {
  // The keys' pages, under the most this process may give the host.
  const long page = sysconf(_SC_PAGESIZE);
  const long entries =
      static_cast<long>(keys.hex.size() * sizeof(keldra::keyentry));
  const long store = (entries + page - 1) / page * page;
  rlimit limit;
  getrlimit(RLIMIT_MEMLOCK, &limit);
  if (geteuid() != 0 && limit.rlim_max < static_cast<rlim_t>(store))
    GTEST_SKIP() << "the locked memory limit here, " << limit.rlim_max
                 << " bytes, is less than the keys' " << store;
  // Room for what a load asks ahead, where the limit's own is less.
  const rlim_t wanted = std::min<rlim_t>(
      limit.rlim_max, std::max<rlim_t>(limit.rlim_cur, 4 * store));
  HeldHost host(key_file,
                {geteuid() == 0 ? -1L : static_cast<long>(wanted), ""});
  ASSERT_TRUE(host.holding()) << host.err();
  std::vector<std::string> needles;
  for (const std::string &hex : keys.hex) {
    needles.push_back(bytes_of(hex));
    needles.push_back(hex);
  }
  needles.push_back(bytes_of(keys.replaced_hex));
  needles.push_back(keys.replaced_hex);
  std::vector<std::vector<Mapping>> found;
  if (!find_in_memory(host.pid(), needles, found))
    GTEST_SKIP() << "this process may not read the host's memory";

  for (size_t k = 0; k < keys.hex.size(); ++k) {
    SCOPED_TRACE(keys.hex[k]);
    const auto &bytes = found[2 * k], &hex = found[2 * k + 1];
    ASSERT_FALSE(bytes.empty()) << "the key is served from somewhere";
    for (const Mapping &m : bytes) {
      EXPECT_TRUE(has_flag(m, "dd")) << "dumpable:" << m.flags;
      EXPECT_TRUE(has_flag(m, "lo")) << "swappable:" << m.flags;
    }
    EXPECT_TRUE(hex.empty()) << "the key file's text was left behind";
  }
  EXPECT_TRUE(found[needles.size() - 2].empty()) << "a replaced key stayed";
  EXPECT_TRUE(found[needles.size() - 1].empty()) << "a replaced key's text";
  // The store's entries, all locked.
  EXPECT_GE(status_kb(host.pid(), "VmLck") * 1024,
            static_cast<long>(keys.hex.size() * sizeof(keldra::keyentry)));
  EXPECT_EQ(host.finish(), 0) << host.err();
  EXPECT_EQ(host.err(), "") << "no report where the keys could be locked";
}

// Past its first thousand lines a load brings the rest of its pages in at
// once, at the rate of those lines: pages locked and left out of dumps like
// the first, and the text gone. Every 97th key is looked for, and the last.
TEST_F(KeyPagesInAHost, TheRestOfALongKeyFileIsInLockedPagesLeftOutOfDumps) {
  const long page = sysconf(_SC_PAGESIZE);
  constexpr uint32_t COUNT = 3000;
  const long store =
      (static_cast<long>(COUNT * sizeof(keldra::keyentry)) + page - 1) / page *
      page;
  rlimit limit;
  getrlimit(RLIMIT_MEMLOCK, &limit);
  if (geteuid() != 0 && limit.rlim_max < static_cast<rlim_t>(4 * store))
    GTEST_SKIP() << "the locked memory limit here, " << limit.rlim_max
                 << " bytes, is less than a load of " << 4 * store << " asks";
  std::string text;
  std::vector<std::string> needles;
  for (uint32_t id = 1; id <= COUNT; ++id) {
    const std::string hex = hex_digits(48, id + 5000);
    text += std::to_string(id) + ";" + hex + "\n";
    if (id % 97 == 0 || id == COUNT) {
      needles.push_back(bytes_of(hex));
      needles.push_back(hex);
    }
  }
  HeldHost host(dir.write("long.txt", text),
                {geteuid() == 0 ? -1L : static_cast<long>(4 * store), ""});
  ASSERT_TRUE(host.holding()) << host.err();
  std::vector<std::vector<Mapping>> found;
  if (!find_in_memory(host.pid(), needles, found))
    GTEST_SKIP() << "this process may not read the host's memory";
  for (size_t k = 0; k < needles.size(); k += 2) {
    SCOPED_TRACE(needles[k + 1]);
    ASSERT_FALSE(found[k].empty()) << "the key is served from somewhere";
    for (const Mapping &m : found[k]) {
      EXPECT_TRUE(has_flag(m, "dd")) << "dumpable:" << m.flags;
      EXPECT_TRUE(has_flag(m, "lo")) << "swappable:" << m.flags;
    }
    EXPECT_TRUE(found[k + 1].empty()) << "the key file's text was left behind";
  }
  EXPECT_GE(status_kb(host.pid(), "VmLck") * 1024, store);
  EXPECT_EQ(host.finish(), 0) << host.err();
  EXPECT_EQ(host.err(), "") << "no report where the keys could be locked";
}

// The kernel's own dump where its pattern writes a file into the folder the
// host runs in; else gdb's gcore; else there is no dump to be had.
TEST_F(KeyPagesInAHost, ACoreDumpOfTheHostHoldsNoKey) {
  const std::string dumps = dir.path() + "/dumps";
  ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
  std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  pattern.erase(pattern.find_last_not_of("\n") + 1);
  rlimit core;
  getrlimit(RLIMIT_CORE, &core);
  const bool kernel_dump = !pattern.empty() && pattern[0] != '|' &&
                           pattern.find('/') == std::string::npos &&
                           core.rlim_max > 0;
  const bool gcore = run("command -v gcore >/dev/null 2>&1") == 0;
  if (!kernel_dump && !gcore)
    GTEST_SKIP() << "core_pattern '" << pattern
                 << "' writes no file here, the core size limit is "
                 << core.rlim_max << ", and gdb's gcore is not installed";

  HeldHost host(key_file, {-1, kernel_dump ? dumps : ""});
  ASSERT_TRUE(host.holding()) << host.err();
  if (kernel_dump) {
    host.dump();
  } else {
    const std::string command = "gcore -o '" + dumps + "/core' " +
                                std::to_string(host.pid()) +
                                " >/dev/null 2>&1";
    if (run(command) != 0)
      GTEST_SKIP() << "gcore may not attach to the host here";
    host.finish();
  }
  std::vector<std::string> written;
  if (DIR *d = opendir(dumps.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        written.push_back(dumps + "/" + e->d_name);
    closedir(d);
  }
  ASSERT_EQ(written.size(), 1u) << "one core dump";
  const std::string dump = read_file(written[0]);
  // A real dump of the host: its copy of the filename setting is in it.
  ASSERT_NE(dump.find(key_file), std::string::npos) << dump.size() << " bytes";
  for (const std::string &hex : keys.hex) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(dump.find(bytes_of(hex)), std::string::npos);
    EXPECT_EQ(dump.find(hex), std::string::npos);
  }
}

// Locked where the limit allows: the room a load makes ahead may be more
// than the limit while the keys it keeps are not. Where even they are more,
// the host's log says so once, and the keys are served.
TEST_F(KeyPagesInAHost, KeysAreLockedWhereTheLimitAllowsAndTheHostToldWhereNot) {
  const long page = sysconf(_SC_PAGESIZE);
  const long entries =
      static_cast<long>(keys.hex.size() * sizeof(keldra::keyentry));
  const long store = (entries + page - 1) / page * page;
  const std::string one_key =
      dir.write("one.txt", "1;" + hex_digits(64, 1) + "\n");
  struct Case {
    const char *what;
    const std::string *file;
    long limit;
    bool locked;
    long pages; // of the keys, which the warning names
  };
  for (const Case c :
       {Case{"the keys' pages and no more", &key_file, store, true, store},
        Case{"no locked memory", &key_file, 0, false, store},
        Case{"one key and no locked memory", &one_key, 0, false, page}}) {
    SCOPED_TRACE(c.what);
    HeldHost host(*c.file, {c.limit, ""});
    if (!host.holding() && host.finish() == SETUP_FAILED)
      GTEST_SKIP() << "the host could not be given a locked memory limit: "
                   << host.err();
    ASSERT_TRUE(host.holding()) << host.err();
    const long locked = status_kb(host.pid(), "VmLck") * 1024;
    EXPECT_EQ(host.finish(), 0) << host.err();
    EXPECT_NE(host.out().find("keys served among ids 1-1000: "),
              std::string::npos)
        << host.out();
    if (c.locked) {
      EXPECT_EQ(locked, store);
      EXPECT_EQ(host.err(), "");
      continue;
    }
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(host.err().find("[Warning] keldra: cannot lock the " +
                              std::to_string(c.pages) +
                              " bytes of keys in memory, errno "),
              0u)
        << host.err();
    EXPECT_EQ(std::count(host.err().begin(), host.err().end(), '\n'), 1)
        << host.err();
    EXPECT_NE(host.err().find("RLIMIT_MEMLOCK"), std::string::npos);
  }
}

} // namespace
} // namespace keldra_test
