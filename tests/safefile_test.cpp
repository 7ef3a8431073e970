// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The safe-file layer met directly, without the tool around it: the path
// walk judged step by step, staged files and what they leave, the folder
// lock, numbered backups, whole reads, owners, wiping, the cleanup a signal
// does, and random names.
//
// This program defines openat, renameat2, linkat and fsync, to make a
// filesystem without O_TMPFILE or RENAME_NOREPLACE, a kernel that links no
// file by its descriptor alone, and a disk that fails a sync, for a test
// that asks; the C library's fortified inline wrappers of them would
// be second definitions.
#undef _FORTIFY_SOURCE
#include "tests/support/harness.h"
#include "tests/support/background.h"
#include "tests/support/test_users.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/secret_string.h"
#include "safefile/file_wipe.h"
#include "safefile/folder_listing.h"
#include "safefile/folder_lock.h"
#include "safefile/numbered_backups.h"
#include "safefile/owners.h"
#include "safefile/path_walk.h"
#include "safefile/private_copy.h"
#include "safefile/random_name.h"
#include "safefile/signal_cleanup.h"
#include "safefile/staged_file.h"
#include "safefile/whole_file.h"

namespace {

// What the calls below break while a test sets them.
bool no_tmpfile = false;   // O_TMPFILE: not supported here
int tmpfile_refusal = EOPNOTSUPP; // how it is refused
bool no_noreplace = false; // RENAME_NOREPLACE: not supported here
bool failing_sync = false; // fsync of the folder below fails with EIO
struct stat failing_folder {};
int noreplace_renames = 0; // renames asked not to replace
int failing_rename = 0;    // the errno of every rename while set
// A link by descriptor alone (AT_EMPTY_PATH): refused, as a kernel that
// asks for CAP_DAC_READ_SEARCH there refuses a caller without it.
bool no_empty_path_links = false;
// Random bytes that are all one value, the next value at each call, from
// 0: names that a test can foresee.
bool foreseen_random = false;
unsigned char next_random = 0;
// Run once, just before the next flock: another writer's step between a
// look and a lock.
std::function<void()> before_flock;

template <typename F> F next_of(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int open_at(const char *name, int fd, const char *path, int flags,
            va_list args) {
  using Open = int (*)(int, const char *, int, ...);
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
    mode = va_arg(args, mode_t);
  if (no_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = tmpfile_refusal;
    return -1;
  }
  static Open real = next_of<Open>("openat");
  static Open real64 = next_of<Open>("openat64");
  return (name[6] == '6' ? real64 : real)(fd, path, flags, mode);
}

} // namespace

extern "C" int openat(int fd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int result = open_at("openat", fd, path, flags, args);
  va_end(args);
  return result;
}

extern "C" int openat64(int fd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int result = open_at("openat64", fd, path, flags, args);
  va_end(args);
  return result;
}

extern "C" int renameat2(int from_fd, const char *from, int to_fd,
                         const char *to, unsigned int flags) {
  using Rename = int (*)(int, const char *, int, const char *, unsigned int);
  if (failing_rename != 0) {
    errno = failing_rename;
    return -1;
  }
  if ((flags & RENAME_NOREPLACE) != 0) {
    ++noreplace_renames;
    if (no_noreplace) {
      errno = EINVAL;
      return -1;
    }
  }
  static Rename real = next_of<Rename>("renameat2");
  return real(from_fd, from, to_fd, to, flags);
}

extern "C" int linkat(int from_fd, const char *from, int to_fd, const char *to,
                      int flags) {
  using Link = int (*)(int, const char *, int, const char *, int);
  if (no_empty_path_links && (flags & AT_EMPTY_PATH) != 0) {
    errno = ENOENT;
    return -1;
  }
  static Link real = next_of<Link>("linkat");
  return real(from_fd, from, to_fd, to, flags);
}

extern "C" ssize_t getrandom(void *bytes, size_t size, unsigned int flags) {
  using Random = ssize_t (*)(void *, size_t, unsigned int);
  if (foreseen_random) {
    memset(bytes, next_random++, size);
    return static_cast<ssize_t>(size);
  }
  static Random real = next_of<Random>("getrandom");
  return real(bytes, size, flags);
}

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  if (before_flock) {
    const std::function<void()> step = std::move(before_flock);
    before_flock = nullptr;
    step();
  }
  static Flock real = next_of<Flock>("flock");
  return real(fd, operation);
}

extern "C" int fsync(int fd) {
  using Sync = int (*)(int);
  struct stat st {};
  if (failing_sync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_ino == failing_folder.st_ino && st.st_dev == failing_folder.st_dev) {
    errno = EIO;
    return -1;
  }
  static Sync real = next_of<Sync>("fsync");
  return real(fd);
}

namespace keldra_test {
namespace {

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

class SafeFile : public ::testing::Test {
protected:
  ~SafeFile() override {
    no_tmpfile = no_noreplace = failing_sync = foreseen_random = false;
    no_empty_path_links = false;
    tmpfile_refusal = EOPNOTSUPP;
    failing_rename = 0;
    before_flock = nullptr;
  }
  std::string path(const std::string &name) const {
    return dir.path() + "/" + name;
  }
  safefile::PathSpot spot(const std::string &name) {
    safefile::PathSpot s;
    safefile::Error error;
    EXPECT_TRUE(safefile::locate(path(name), safefile::LastLink::follow, s,
                                 error))
        << error.message;
    return s;
  }
  // The names in the folder that are neither "." nor "..", sorted.
  std::set<std::string> names(const std::string &folder = "") const {
    std::set<std::string> found;
    safefile::Error error;
    std::vector<std::string> listed;
    const int fd = open((folder.empty() ? dir.path() : path(folder)).c_str(),
                        O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(safefile::folder_entries(fd, listed, error)) << error.message;
    close(fd);
    found.insert(listed.begin(), listed.end());
    return found;
  }
  std::set<std::string> staged_names(const std::string &folder = "") const {
    std::set<std::string> staged;
    for (const std::string &name : names(folder))
      if (has(name, safefile::STAGED_MARK))
        staged.insert(name);
    return staged;
  }
  static struct stat stat_of(const std::string &p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  ScratchDir dir;
};

// ---------------------------------------------------------------- path walk

// Each step of a walk judged as the kernel's own rules and more: from what
// root owns to anything, else only to what the same user owns; a link never
// from a stranger, nor in a shared sticky folder unless its owner's.
TEST_F(SafeFile, EachUnsafeTransitionOfAWalkIsRefusedOnItsOwn) {
  KELDRA_NEED_USERS(srv, mal);
  const auto folder = [&](const std::string &name, const TestUser *owner,
                          mode_t mode = 0755) {
    ASSERT_EQ(mkdir(path(name).c_str(), mode), 0) << name;
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    if (owner)
      give(path(name), *owner);
  };
  const auto file = [&](const std::string &name, const TestUser *owner) {
    dir.write(name, "1;00\n");
    if (owner)
      give(path(name), *owner);
  };
  const auto link_of = [&](const std::string &name, const std::string &to,
                           const TestUser *owner) {
    ASSERT_EQ(symlink(to.c_str(), path(name).c_str()), 0) << name;
    if (owner)
      give(path(name), *owner);
  };
  folder("srv", &srv);
  file("srv/keys", &srv);
  folder("srv/mal", &mal);
  file("srv/mal/keys", &mal);
  file("srv/mal.keys", &mal);
  folder("srv/root", nullptr);
  file("srv/root/keys", nullptr);
  folder("root", nullptr);
  file("root/keys", nullptr);
  file("mal.keys", &mal);
  file("srv.keys", &srv);
  link_of("srv/mal-link", "keys", &mal);
  link_of("srv/own-link", "keys", &srv);
  link_of("srv/root-link", "keys", nullptr);
  link_of("srv/absolute", path("srv.keys"), &srv);
  link_of("srv-to-mal", "mal.keys", &srv);
  link_of("srv-to-srv", "srv.keys", &srv);
  link_of("srv-into-srv", "srv/keys", &srv);
  link_of("root-to-mal", "mal.keys", nullptr);
  folder("shared", nullptr, 01777);
  file("shared/keys", nullptr);
  link_of("shared/mal-link", "keys", &mal);
  link_of("shared/root-link", "keys", nullptr);

  struct Row {
    const char *path;
    const char *refusal; // empty where the walk goes through
    const char *folder;  // where it ends, under the scratch folder
    const char *name;
  };
  for (const Row &row : {
           Row{"srv/keys", "", "/srv", "keys"},
           Row{"root/../srv/keys", "", "/srv", "keys"},
           Row{"srv/own-link", "", "/srv", "keys"},
           Row{"srv-to-srv", "", "", "srv.keys"},
           Row{"srv-into-srv", "", "/srv", "keys"},
           Row{"root-to-mal", "", "", "mal.keys"},
           // The last name's owner is for the caller to judge, not the walk.
           Row{"srv/mal.keys", "", "/srv", "mal.keys"},
           Row{"shared/root-link", "", "/shared", "keys"},
           Row{"srv/../srv.keys", "leads out of a folder of", "", ""},
           Row{"srv/mal/keys", "leads from a folder of", "", ""},
           Row{"srv/root/keys", "leads from a folder of", "", ""},
           Row{"srv/mal-link", "goes through the symbolic link", "", ""},
           Row{"srv/absolute", "to an absolute path", "", ""},
           Row{"srv-to-mal", "is a symbolic link of", "", ""},
           Row{"shared/mal-link", "in a shared sticky folder", "", ""},
       }) {
    SCOPED_TRACE(row.path);
    safefile::PathSpot s;
    safefile::Error error;
    const bool found = safefile::locate(path(row.path),
                                        safefile::LastLink::follow, s, error);
    if (*row.refusal == '\0') {
      ASSERT_TRUE(found) << error.message;
      EXPECT_EQ(s.folder_path, dir.path() + row.folder);
      EXPECT_EQ(s.name, row.name);
      EXPECT_EQ(s.full(), dir.path() + row.folder + "/" + row.name);
      EXPECT_EQ(s.folder_stat.st_ino, stat_of(dir.path() + row.folder).st_ino);
    } else {
      EXPECT_FALSE(found) << "walked to " << s.full();
      EXPECT_TRUE(has(error.message, row.refusal)) << error.message;
      if (!has(row.refusal, "sticky")) {
        EXPECT_TRUE(has(error.message, "unsafe path transition"))
            << error.message;
      }
    }
  }

  // Where a link of the walker's own is refused, the path it leads to is
  // given instead; never where the link is a stranger's, who chose it.
  for (const auto &[walked, hinted] :
       std::vector<std::pair<std::string, bool>>{{"srv/root-link", true},
                                                 {"srv/mal-link", false}}) {
    SCOPED_TRACE(walked);
    safefile::PathSpot s;
    safefile::Error error;
    EXPECT_FALSE(
        safefile::locate(path(walked), safefile::LastLink::follow, s, error));
    EXPECT_EQ(has(error.message, "; give the path it points to instead: '" +
                                     path("srv/keys") + "'"),
              hinted)
        << error.message;
  }

  // A relative path is judged from the working folder on, as it is.
  const int working = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(working, 0);
  for (const auto &[from, walked, refusal] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"srv", "mal/keys", "leads from a folder of"},
           {"shared", "mal-link", "in a shared sticky folder"},
           {"srv", "keys", ""}}) {
    SCOPED_TRACE(from + ": " + walked);
    ASSERT_EQ(chdir(path(from).c_str()), 0);
    safefile::PathSpot s;
    safefile::Error error;
    const bool found =
        safefile::locate(walked, safefile::LastLink::follow, s, error);
    EXPECT_EQ(found, refusal.empty()) << error.message;
    EXPECT_TRUE(has(error.message, refusal)) << error.message;
    if (found) {
      EXPECT_EQ(s.full(), path(from + "/" + walked));
    }
  }
  ASSERT_EQ(fchdir(working), 0);
  close(working);

  // A user's own link in a shared sticky folder is followed for them.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  file("shared/srv-keys", &srv);
  link_of("shared/srv-link", "srv-keys", &srv);
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(srv.gid) != 0 ||
        setuid(srv.uid) != 0)
      _exit(2);
    safefile::PathSpot s;
    safefile::Error error;
    const bool own = safefile::locate(path("shared/srv-link"),
                                      safefile::LastLink::follow, s, error);
    const bool strangers = safefile::locate(
        path("shared/mal-link"), safefile::LastLink::follow, s, error);
    _exit(own && !strangers ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A folder on the way that the walker may not pass is named, with who may
// pass it: the walker itself after a chmod where the folder is its own,
// else its owner or root. One it may pass but not list is no obstacle,
// going down or back up.
TEST_F(SafeFile, AFolderThatLetsTheWalkerNotInIsNamedWithWhoMay) {
  KELDRA_NEED_USERS(srv, mal);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  struct Row {
    const char *folder;
    const TestUser *owner; // root's where none
    mode_t mode;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"roots", nullptr, 0700,
       "(root's, mode 0700) does not let " + srv.name +
           " in; run keldra-keys as root"},
      {"strangers", &mal, 0700,
       "(" + mal.name + "'s, mode 0700) does not let " + srv.name +
           " in; run keldra-keys as " + mal.name + " or as root"},
      {"own", &srv, 0600,
       "(" + srv.name + "'s, mode 0600) does not let " + srv.name +
           " in; let yourself in (chmod u+x '" + path("own") + "')"},
  };
  for (const Row &row : rows) {
    ASSERT_EQ(mkdir(path(row.folder).c_str(), 0700), 0);
    dir.write(std::string(row.folder) + "/keys", "1;00\n");
    if (row.owner)
      give(path(row.folder), *row.owner);
    ASSERT_EQ(chmod(path(row.folder).c_str(), row.mode), 0);
  }
  // One it may pass but not read is passed on the way back up too.
  ASSERT_EQ(mkdir(path("passed").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("passed/sub").c_str(), 0700), 0);
  dir.write("passed/keys", "1;00\n");
  give(path("passed/sub"), srv);
  give(path("passed/keys"), srv);
  give(path("passed"), srv);
  ASSERT_EQ(chmod(path("passed").c_str(), 0311), 0);
  // The walks as the server's user; what each said comes back on a pipe.
  int said[2];
  ASSERT_EQ(pipe(said), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(said[0]);
    if (setgroups(0, nullptr) != 0 || setgid(srv.gid) != 0 ||
        setuid(srv.uid) != 0)
      _exit(2);
    for (const Row &row : rows) {
      safefile::PathSpot s;
      safefile::Error error;
      const std::string text =
          safefile::locate(path(std::string(row.folder) + "/keys"),
                           safefile::LastLink::follow, s, error)
              ? "walked"
              : error.message;
      (void)!write(said[1], text.c_str(), text.size() + 1);
    }
    safefile::PathSpot s;
    safefile::Error error;
    const std::string text =
        safefile::locate(path("passed/sub/../keys"), safefile::LastLink::follow,
                         s, error)
            ? s.full()
            : error.message;
    (void)!write(said[1], text.c_str(), text.size() + 1);
    _exit(0);
  }
  close(said[1]);
  std::string all;
  char buffer[512];
  for (ssize_t n; (n = read(said[0], buffer, sizeof buffer)) > 0;)
    all.append(buffer, static_cast<size_t>(n));
  close(said[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  size_t at = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.folder);
    ASSERT_LT(at, all.size());
    const std::string text = all.c_str() + at;
    at += text.size() + 1;
    EXPECT_EQ(text, "'" + path(std::string(row.folder) + "/keys") +
                        "' can't be reached: the folder '" + path(row.folder) +
                        "' " + row.says);
  }
  ASSERT_LT(at, all.size());
  EXPECT_EQ(std::string(all.c_str() + at), path("passed/keys"));
}

// What every user meets: a missing last name is a spot to make a file at, a
// missing folder on the way is not, a file on the way is no folder, and a
// link kept as the last name is not followed.
TEST_F(SafeFile, AWalkEndsAtTheLastNameWhateverIsThere) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  dir.write("sub/keys", "1;00\n");
  ASSERT_EQ(symlink("keys", path("sub/link").c_str()), 0);
  safefile::PathSpot s;
  safefile::Error error;
  ASSERT_TRUE(safefile::locate(path("sub/./new"), safefile::LastLink::follow,
                               s, error))
      << error.message;
  EXPECT_EQ(s.name, "new");
  EXPECT_EQ(s.folder_path, path("sub"));
  ASSERT_TRUE(safefile::locate(path("sub/link"), safefile::LastLink::keep, s,
                               error));
  EXPECT_EQ(s.name, "link");
  ASSERT_TRUE(safefile::locate(path("sub/link"), safefile::LastLink::follow, s,
                               error));
  EXPECT_EQ(s.name, "keys");
  // A target of one letter is a target like any other.
  dir.write("sub/k", "1;00\n");
  ASSERT_EQ(symlink("k", path("sub/short").c_str()), 0);
  ASSERT_TRUE(safefile::locate(path("sub/short"), safefile::LastLink::follow,
                               s, error))
      << error.message;
  EXPECT_EQ(s.full(), path("sub/k"));
  // A spot beside another is named as the first was.
  const safefile::PathSpot next = safefile::beside(s, "keys.~1~");
  EXPECT_EQ(next.name, "keys.~1~");
  EXPECT_EQ(next.folder_path, path("sub"));
  EXPECT_EQ(next.full(), path("sub/keys.~1~"));

  // A link whose target names a folder and no name in it.
  ASSERT_EQ(symlink(".", path("sub/here").c_str()), 0);
  for (const auto &[walked, why, fault] :
       std::vector<std::tuple<std::string, std::string, safefile::Fault>>{
           {"gone/keys", "can't be reached", safefile::Fault::missing},
           {"sub/keys/more", "is not a folder", safefile::Fault::other},
           {"sub", "", safefile::Fault::other},
           {"sub/..", "names a folder", safefile::Fault::other},
           {"sub/here", "names a folder", safefile::Fault::other},
           {"", "is no path", safefile::Fault::other}}) {
    SCOPED_TRACE(walked);
    const std::string p = walked.empty() ? "" : path(walked);
    const bool found =
        safefile::locate(p, safefile::LastLink::follow, s, error);
    if (why.empty()) { // a folder last, for the caller to refuse
      EXPECT_TRUE(found);
      EXPECT_EQ(s.name, "sub");
      continue;
    }
    EXPECT_FALSE(found);
    EXPECT_TRUE(has(error.message, why)) << error.message;
    EXPECT_EQ(error.fault, fault) << error.message;
  }

  // As many links in one walk as the kernel follows, and not one more.
  for (int n = 1; n <= 41; ++n)
    ASSERT_EQ(symlink(n == 1 ? "sub/keys" : ("l" + std::to_string(n - 1)).c_str(),
                      path("l" + std::to_string(n)).c_str()),
              0);
  ASSERT_TRUE(safefile::locate(path("l40"), safefile::LastLink::follow, s,
                               error))
      << error.message;
  EXPECT_EQ(s.full(), path("sub/keys"));
  EXPECT_FALSE(safefile::locate(path("l41"), safefile::LastLink::follow, s,
                                error));
  EXPECT_TRUE(has(error.message, "is a loop of symbolic links"))
      << error.message;

  // Only a regular file opens, never through a link.
  keldra::UniqueFd fd(-1);
  struct stat st {};
  ASSERT_TRUE(safefile::locate(path("sub/link"), safefile::LastLink::keep, s,
                               error));
  EXPECT_FALSE(safefile::open_in_spot(s, O_RDONLY, fd, st, error));
  EXPECT_TRUE(has(error.message, "is a symbolic link")) << error.message;
  ASSERT_EQ(mkfifo(path("sub/fifo").c_str(), 0600), 0);
  s = spot("sub/fifo");
  EXPECT_FALSE(safefile::open_in_spot(s, O_RDONLY, fd, st, error));
  EXPECT_TRUE(has(error.message, "is a FIFO, not a regular file"))
      << error.message;
  s = spot("sub/missing");
  EXPECT_FALSE(safefile::open_in_spot(s, O_RDONLY, fd, st, error));
  EXPECT_EQ(error.fault, safefile::Fault::missing);
  s = spot("sub/keys");
  ASSERT_TRUE(safefile::open_in_spot(s, O_RDONLY, fd, st, error))
      << error.message;
  EXPECT_EQ(st.st_ino, stat_of(path("sub/keys")).st_ino);
  EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0)
      << "reads of the file block as reads of a file do";
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0)
      << "a program the tool runs (an editor, systemd-creds) never gets it";
}

// The descriptors numbered now, from /proc/self/fd.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR *listing = opendir("/proc/self/fd");
  if (listing == nullptr)
    return fds;
  for (const dirent *entry; (entry = readdir(listing)) != nullptr;)
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(listing))
      fds.insert(std::atoi(entry->d_name));
  closedir(listing);
  return fds;
}

// Nothing this layer holds open reaches a program the tool runs (an
// editor, systemd-creds, a helper): every descriptor it opens or copies is
// closed on exec, whichever way the file or lock was come by.
TEST_F(SafeFile, NoDescriptorItHoldsOutlivesAnExec) {
  ASSERT_EQ(mkdir(path("locked").c_str(), 0700), 0);
  dir.write("locked/" + std::string(safefile::LOCK_FILE_NAME), "", 0600);
  dir.write("keys", "1;00\n");
  const std::set<int> before = open_descriptors();
  {
    const safefile::PathSpot at = spot("keys");
    const safefile::PathSpot next = safefile::beside(at, "keys.~1~");
    safefile::StagedFile nameless, named;
    safefile::Error error;
    ASSERT_TRUE(nameless.create(spot("new"), error)) << error.message;
    no_tmpfile = true;
    ASSERT_TRUE(named.create(spot("new"), error)) << error.message;
    no_tmpfile = false;
    safefile::FolderLock made, found;
    ASSERT_TRUE(made.take(at, [](const std::string &) {}, error))
        << error.message;
    ASSERT_TRUE(found.take(spot("locked/keys"), [](const std::string &) {},
                           error))
        << error.message;
    size_t held = 0;
    for (const int fd : open_descriptors()) {
      const int flags = fcntl(fd, F_GETFD);
      if (before.count(fd) != 0 || flags < 0)
        continue; // the caller's own
      ++held;
      EXPECT_NE(flags & FD_CLOEXEC, 0)
          << "descriptor " << fd << " is inherited: "
          << std::filesystem::read_symlink("/proc/self/fd/" +
                                           std::to_string(fd));
    }
    EXPECT_EQ(held, 10u) << "two spots, two staged files and two locks";
  }
  EXPECT_EQ(open_descriptors(), before) << "a descriptor was left open";

  // A folder its user may pass but not read is held by its path handle:
  // closed on exec all the same.
  if (!test_users_missing().empty())
    return;
  const auto srv = test_user(SERVER_USER);
  ASSERT_TRUE(srv);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("passed").c_str(), 0700), 0);
  give(path("passed"), *srv);
  ASSERT_EQ(chmod(path("passed").c_str(), 0311), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(srv->gid) != 0 ||
        setuid(srv->uid) != 0)
      _exit(2);
    safefile::PathSpot s;
    safefile::Error error;
    if (!safefile::locate(path("passed/keys"), safefile::LastLink::follow, s,
                          error))
      _exit(3);
    _exit((fcntl(s.folder.get(), F_GETFD) & FD_CLOEXEC) != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Who else may put names in a folder: its group or anyone where they may
// write it, and its owner where that is not root nor the file's owner.
TEST_F(SafeFile, AFolderOthersCanWriteIsNeverSafe) {
  struct Row {
    mode_t mode;
    uid_t folder_owner, file_owner;
    bool can_write, control;
  };
  for (const Row &row : {Row{0755, 0, 1000, false, false},
                         Row{0700, 1000, 1000, false, false},
                         Row{0775, 0, 1000, true, true},
                         Row{0730, 1000, 1000, true, true},
                         Row{0757, 0, 1000, true, true},
                         Row{0702, 1000, 1000, true, true},
                         Row{01777, 0, 0, true, true},
                         Row{0755, 1001, 1000, false, true},
                         Row{0755, 1001, 0, false, true}}) {
    SCOPED_TRACE(safefile::mode_text(row.mode) + " of " +
                 std::to_string(row.folder_owner));
    struct stat folder {};
    folder.st_mode = S_IFDIR | row.mode;
    folder.st_uid = row.folder_owner;
    EXPECT_EQ(safefile::others_can_write(folder), row.can_write);
    EXPECT_EQ(safefile::others_control_names(folder, row.file_owner),
              row.control);
  }
  EXPECT_EQ(safefile::mode_text(S_IFREG | 04640), "4640");
  EXPECT_EQ(safefile::mode_text(0600), "0600");
}

// ------------------------------------------------------------- staged files

// A staged file has no name the folder shows until it is put in place, and
// is put only where no name is, unless it is to replace; one left
// uncommitted goes, zeroed, with whatever name it had.
TEST_F(SafeFile, AStagedFileIsSeenOnlyOnceItIsInPlace) {
  for (bool without_tmpfile : {false, true}) {
    SCOPED_TRACE(without_tmpfile ? "named from the start" : "without a name");
    no_tmpfile = without_tmpfile;
    unlink(path("keys").c_str());
    {
      safefile::StagedFile staged;
      safefile::Error error;
      ASSERT_TRUE(staged.create(spot("keys"), error)) << error.message;
      EXPECT_EQ(staged.status().st_mode & 07777, 0600u);
      ASSERT_TRUE(staged.write_all("1;00\n", error)) << error.message;
      EXPECT_EQ(staged_names().size(), without_tmpfile ? 1u : 0u);
      EXPECT_EQ(read_file(staged.descriptor_path()), "1;00\n");
      ASSERT_TRUE(staged.commit(false, error)) << error.message;
      EXPECT_TRUE(staged.committed());
      ASSERT_TRUE(staged.sync_folder(error)) << error.message;
    }
    EXPECT_EQ(read_file(path("keys")), "1;00\n");
    EXPECT_EQ(stat_of(path("keys")).st_nlink, 1u);
    EXPECT_EQ(stat_of(path("keys")).st_mode & 07777, 0600u);
    EXPECT_TRUE(staged_names().empty());

    // Where a name is, it is not put, unless it replaces: the fault says
    // so, and the file there is as it was.
    {
      safefile::StagedFile staged;
      safefile::Error error;
      ASSERT_TRUE(staged.create(spot("keys"), error)) << error.message;
      ASSERT_TRUE(staged.write_all("1;01\n", error));
      EXPECT_FALSE(staged.commit(false, error));
      EXPECT_EQ(error.fault, safefile::Fault::name_taken) << error.message;
      EXPECT_EQ(read_file(path("keys")), "1;00\n");
      EXPECT_FALSE(staged.committed());
      // Shorter bytes written over longer leave none of the longer.
      ASSERT_TRUE(staged.write_all("2", error));
      ASSERT_TRUE(staged.commit(true, error)) << error.message;
    }
    EXPECT_EQ(read_file(path("keys")), "2");
    EXPECT_TRUE(staged_names().empty());

    // Discarded: the bytes zeroed through the descriptor before it goes.
    {
      safefile::StagedFile staged;
      safefile::Error error;
      ASSERT_TRUE(staged.create(spot("keys"), error));
      ASSERT_TRUE(staged.write_all("secret bytes", error));
      const int held = open(staged.descriptor_path().c_str(), O_RDONLY);
      ASSERT_GE(held, 0);
      staged.discard();
      char bytes[12] = {1};
      EXPECT_EQ(pread(held, bytes, sizeof bytes, 0), 12);
      EXPECT_EQ(std::string(bytes, 12), std::string(12, '\0'));
      close(held);
    }
    EXPECT_EQ(read_file(path("keys")), "2");
    EXPECT_EQ(names(), std::set<std::string>{"keys"});

    // A name it had, that another file took meanwhile, is not its to remove.
    if (without_tmpfile) {
      std::string taken;
      {
        safefile::StagedFile staged;
        safefile::Error error;
        ASSERT_TRUE(staged.create(spot("keys"), error));
        ASSERT_EQ(staged_names().size(), 1u);
        taken = *staged_names().begin();
        dir.write("other", "another's\n");
        ASSERT_EQ(rename(path("other").c_str(), path(taken).c_str()), 0);
      }
      EXPECT_EQ(read_file(path(taken)), "another's\n");
      ASSERT_EQ(unlink(path(taken).c_str()), 0);
    }
  }

  // Each way a filesystem or kernel says it has no O_TMPFILE leads to a
  // named file; any other refusal is the folder's, and said.
  no_tmpfile = true;
  for (const int refusal : {EOPNOTSUPP, EISDIR, EINVAL, ENOENT, EACCES}) {
    SCOPED_TRACE(strerror(refusal));
    tmpfile_refusal = refusal;
    safefile::StagedFile staged;
    safefile::Error error;
    const bool made = staged.create(spot("keys"), error);
    EXPECT_EQ(made, refusal != EACCES) << error.message;
    EXPECT_EQ(staged_names().size(), made ? 1u : 0u);
    if (!made) {
      EXPECT_EQ(error.message, "can't create a file in '" + dir.path() +
                                   "': " + strerror(EACCES));
    }
  }
}

// Where the filesystem has no RENAME_NOREPLACE, a file is still put only
// where no name is: by a hard link, which fails where one is.
// A user without root's capabilities cannot link a file by its descriptor
// alone: a new file, a replacement and a backup are put in place all the
// same, through the descriptor's /proc link, and a name taken meanwhile is
// still never taken over.
TEST_F(SafeFile, AUsersOwnFilesArePutInPlaceWithoutRootsCapabilities) {
  KELDRA_NEED_USERS(srv, mal);
  (void)mal;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("own").c_str(), 0700), 0);
  give(path("own"), srv);
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(srv.gid) != 0 ||
        setuid(srv.uid) != 0)
      _exit(2);
    no_empty_path_links = true; // whatever this kernel allows the opener
    safefile::Error error;
    const auto put = [&](const std::string &bytes, bool replace) {
      safefile::StagedFile staged;
      return staged.create(spot("own/keys"), error) &&
             staged.write_all(bytes, error) && staged.commit(replace, error);
    };
    if (!put("1;00\n", false) || read_file(path("own/keys")) != "1;00\n")
      _exit(3);
    if (put("1;01\n", false) || error.fault != safefile::Fault::name_taken ||
        read_file(path("own/keys")) != "1;00\n")
      _exit(4);
    if (!put("1;02\n", true) || read_file(path("own/keys")) != "1;02\n")
      _exit(5);
    const int fd = open(path("own/keys").c_str(), O_RDONLY);
    struct stat st {};
    fstat(fd, &st);
    safefile::KeptBackup kept;
    if (!safefile::keep_backup(spot("own/keys"), fd, st, kept, error) ||
        kept.name != "keys.~1~" ||
        stat_of(path("own/keys.~1~")).st_ino != st.st_ino)
      _exit(6);
    _exit(staged_names("own").empty() ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "step " << WEXITSTATUS(status) << " failed";
}

TEST_F(SafeFile, WithoutNoReplaceANameIsStillNeverTaken) {
  no_tmpfile = true;
  for (bool renames_refuse : {false, true}) {
    SCOPED_TRACE(renames_refuse ? "no RENAME_NOREPLACE" : "RENAME_NOREPLACE");
    no_noreplace = renames_refuse;
    unlink(path("keys").c_str());
    noreplace_renames = 0;
    {
      safefile::StagedFile staged;
      safefile::Error error;
      ASSERT_TRUE(staged.create(spot("keys"), error)) << error.message;
      ASSERT_TRUE(staged.write_all("1;00\n", error));
      ASSERT_TRUE(staged.commit(false, error)) << error.message;
    }
    EXPECT_GE(noreplace_renames, 1) << "a rename that may not replace";
    EXPECT_EQ(read_file(path("keys")), "1;00\n");
    EXPECT_EQ(stat_of(path("keys")).st_nlink, 1u);
    {
      safefile::StagedFile staged;
      safefile::Error error;
      ASSERT_TRUE(staged.create(spot("keys"), error));
      ASSERT_TRUE(staged.write_all("1;01\n", error));
      EXPECT_FALSE(staged.commit(false, error));
      EXPECT_EQ(error.fault, safefile::Fault::name_taken) << error.message;
    }
    EXPECT_EQ(read_file(path("keys")), "1;00\n");
    EXPECT_TRUE(staged_names().empty());
  }
}

// A folder is listed whatever descriptor its listing gets: descriptor 0
// too, which a program started with its standard input closed gives out.
TEST_F(SafeFile, AFolderIsListedWhateverItsDescriptor) {
  dir.write("keys", "1;00\n");
  ASSERT_EQ(mkdir(path("inner").c_str(), 0700), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The folder by another descriptor, so that the listing's own is 0.
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(0);
    std::vector<std::string> listed;
    safefile::Error error;
    _exit(fd > 0 && safefile::folder_entries(fd, listed, error) &&
                  std::set<std::string>(listed.begin(), listed.end()) ==
                      std::set<std::string>{"keys", "inner"}
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A rename that fails for another reason than a missing feature is the
// failure said: nothing is put at the name by another way, and the staged
// file's own name goes with it.
TEST_F(SafeFile, AFailedRenameIsSaidAndPutsNothing) {
  struct Case {
    bool without_tmpfile, replace;
  };
  for (const Case &c : {Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.without_tmpfile ? "named" : "nameless") +
                 (c.replace ? ", replacing" : ", where no name is"));
    no_tmpfile = c.without_tmpfile;
    unlink(path("keys").c_str());
    if (c.replace)
      dir.write("keys", "1;00\n");
    {
      safefile::StagedFile staged;
      safefile::Error error;
      ASSERT_TRUE(staged.create(spot("keys"), error)) << error.message;
      ASSERT_TRUE(staged.write_all("1;01\n", error));
      failing_rename = EIO;
      EXPECT_FALSE(staged.commit(c.replace, error));
      failing_rename = 0;
      EXPECT_EQ(error.fault, safefile::Fault::other) << error.message;
      EXPECT_TRUE(has(error.message, "can't put the new file at '" +
                                         path("keys") + "': " +
                                         strerror(EIO)))
          << error.message;
      EXPECT_FALSE(staged.committed());
    }
    EXPECT_EQ(read_file(path("keys")), c.replace ? "1;00\n" : "");
    EXPECT_EQ(names(), c.replace ? std::set<std::string>{"keys"}
                                 : std::set<std::string>{});
  }
}

// A staged file's own name is one that no file had: whatever is there is
// passed over, never opened.
TEST_F(SafeFile, AStagedFileNeverTakesANameThatIsThere) {
  no_tmpfile = true;
  foreseen_random = true;
  const auto staged_name = [](unsigned char value) {
    next_random = value;
    return std::string(".keys") + safefile::STAGED_MARK +
           safefile::random_name(6);
  };
  // The first two names a staged file would try: a file, and a link.
  const std::string taken = staged_name(0);
  dir.write(taken, "someone's\n");
  ASSERT_EQ(symlink(taken.c_str(), path(staged_name(1)).c_str()), 0);
  next_random = 0;
  {
    safefile::StagedFile staged;
    safefile::Error error;
    ASSERT_TRUE(staged.create(spot("keys"), error)) << error.message;
    ASSERT_TRUE(staged.write_all("1;00\n", error));
    ASSERT_TRUE(staged.commit(false, error)) << error.message;
  }
  EXPECT_EQ(read_file(path(taken)), "someone's\n");
  EXPECT_EQ(read_file(path("keys")), "1;00\n");
  EXPECT_EQ(staged_names().size(), 2u);

  // A file of no name, put over another by a name of its own first.
  no_tmpfile = false;
  next_random = 0;
  {
    safefile::StagedFile staged;
    safefile::Error error;
    ASSERT_TRUE(staged.create(spot("keys"), error)) << error.message;
    ASSERT_TRUE(staged.write_all("1;01\n", error));
    ASSERT_TRUE(staged.commit(true, error)) << error.message;
  }
  EXPECT_EQ(read_file(path(taken)), "someone's\n");
  EXPECT_EQ(read_file(path("keys")), "1;01\n");
  EXPECT_EQ(staged_names().size(), 2u);
}

// A failed sync of the folder after the rename is said, with what it means.
TEST_F(SafeFile, AFolderThatCannotBeSyncedIsSaid) {
  const safefile::PathSpot at = spot("keys");
  safefile::StagedFile staged;
  safefile::Error error;
  ASSERT_TRUE(staged.create(at, error));
  ASSERT_TRUE(staged.write_all("1;00\n", error));
  ASSERT_TRUE(staged.commit(false, error));
  ASSERT_TRUE(staged.sync_folder(error)) << error.message;
  failing_folder = stat_of(dir.path());
  failing_sync = true;
  EXPECT_FALSE(staged.sync_folder(error)) << "the folder was never synced";
  failing_sync = false;
  EXPECT_TRUE(has(error.message, "is in place, but its folder could not be "
                                 "synced"))
      << error.message;
  EXPECT_EQ(read_file(path("keys")), "1;00\n");
}

// What killed runs left: staged files of one name, of the tool's own mark,
// zeroed and removed; anything else at such a name, or a file others could
// have put there, left and said.
TEST_F(SafeFile, LeftoversOfStagedFilesAreRemovedAndOnlyThey) {
  const std::string left = std::string(".keys") + safefile::STAGED_MARK + "ab12cd";
  const std::string linked = std::string(".keys") + safefile::STAGED_MARK + "linked";
  const std::string folder = std::string(".keys") + safefile::STAGED_MARK + "dir";
  const std::string unmarked = std::string("keys") + safefile::STAGED_MARK + "x";
  dir.write(left, "1;00\n");
  const int held = open(path(left).c_str(), O_RDONLY);
  dir.write("other", "2;00\n");
  ASSERT_EQ(link(path("other").c_str(), path(linked).c_str()), 0);
  ASSERT_EQ(mkdir(path(folder).c_str(), 0700), 0);
  dir.write(unmarked, "3;00\n");
  dir.write("keys", "4;00\n");

  std::vector<std::string> said;
  safefile::Error error;
  ASSERT_TRUE(safefile::remove_stale_files(spot("keys"), said, error))
      << error.message;
  EXPECT_EQ(access(path(left).c_str(), F_OK), -1);
  char byte = 'x';
  EXPECT_EQ(pread(held, &byte, 1, 0), 1);
  EXPECT_EQ(byte, '\0') << "removed without being zeroed";
  close(held);
  EXPECT_EQ(read_file(path("other")), "2;00\n") << "a file of another name";
  EXPECT_EQ(access(path(linked).c_str(), F_OK), 0);
  EXPECT_EQ(access(path(folder).c_str(), F_OK), 0);
  EXPECT_EQ(read_file(path(unmarked)), "3;00\n");
  EXPECT_EQ(read_file(path("keys")), "4;00\n");
  std::string all;
  for (const std::string &line : said)
    all += line + "\n";
  EXPECT_EQ(said.size(), 3u) << all;
  EXPECT_TRUE(has(all, "removed '" + path(left) + "'")) << all;
  EXPECT_TRUE(has(all, "'" + path(linked) + "' looks like a file")) << all;

  // In a folder its group may write, a leftover may be anyone's plant.
  ASSERT_EQ(mkdir(path("shared").c_str(), 0770), 0);
  ASSERT_EQ(chmod(path("shared").c_str(), 0770), 0);
  dir.write("shared/" + left, "1;00\n");
  said.clear();
  ASSERT_TRUE(safefile::remove_stale_files(spot("shared/keys"), said, error));
  EXPECT_EQ(read_file(path("shared/" + left)), "1;00\n");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(has(said[0], "where others could have put it")) << said[0];
}

// -------------------------------------------------------------- folder lock

// Runs `body` in a child process that takes the lock of the scratch folder
// and holds it until the test writes to `release`; returns when it holds.
class LockHolder {
public:
  explicit LockHolder(const std::string &folder) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
      throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      safefile::PathSpot spot;
      safefile::Error error;
      safefile::FolderLock lock;
      const bool held =
          safefile::locate(folder + "/keys", safefile::LastLink::follow, spot,
                           error) &&
          lock.take(spot, [](const std::string &) {}, error);
      const char said = held ? 'y' : 'n';
      (void)!write(ready[1], &said, 1);
      char c;
      (void)!read(go[0], &c, 1);
      _exit(held ? 0 : 1);
    }
    close(ready[1]);
    close(go[0]);
    release_ = go[1];
    char said = 'n';
    held_ = read(ready[0], &said, 1) == 1 && said == 'y';
    close(ready[0]);
  }
  ~LockHolder() { release(); }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void release() {
    if (release_ < 0)
      return;
    close(release_);
    release_ = -1;
    int status;
    waitpid(pid_, &status, 0);
  }

private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// One holder at a time: a second waits, says who it waits for, and takes
// the lock as soon as the first lets it go.
TEST_F(SafeFile, TheFolderLockHasOneHolderAtATime) {
  LockHolder first(dir.path());
  ASSERT_TRUE(first.held());
  EXPECT_TRUE(holds_a_lock(first.pid()));
  const int probe = open(path(safefile::LOCK_FILE_NAME).c_str(), O_RDONLY);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1) << "a flock of the lock file";
  close(probe);

  std::vector<std::string> notices;
  safefile::FolderLock second;
  safefile::Error error;
  const bool taken = second.take(
      spot("keys"),
      [&](const std::string &notice) {
        notices.push_back(notice);
        first.release(); // the first holder is done
      },
      error);
  ASSERT_TRUE(taken) << error.message;
  EXPECT_TRUE(second.held());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(has(notices[0], "waiting for process " +
                                  std::to_string(first.pid())))
      << notices[0];
  EXPECT_TRUE(has(notices[0], " of " + safefile::user_name(geteuid()) +
                                  ", which holds the lock of '" + dir.path() +
                                  "' (only root"))
      << notices[0];
  // Another lock of this process in the folder goes on under the one held.
  safefile::FolderLock again;
  EXPECT_TRUE(again.take(spot("other"), [](const std::string &) {}, error));
  EXPECT_TRUE(again.held());
}

// A lock file made by a run that is not to keep it goes with the lock,
// unless another file took its name meanwhile, or another part of the run
// asked to keep it; one that is kept stays, for the owner and group that
// may write the folder.
TEST_F(SafeFile, ALockFileIsKeptOrRemovedAsAsked) {
  const std::string lock_file = path(safefile::LOCK_FILE_NAME);
  {
    safefile::FolderLock lock;
    safefile::Error error;
    ASSERT_TRUE(lock.take(spot("keys"), [](const std::string &) {}, error,
                          safefile::LockFile::removed))
        << error.message;
    EXPECT_EQ(access(lock_file.c_str(), F_OK), 0);
  }
  EXPECT_EQ(access(lock_file.c_str(), F_OK), -1) << "left behind";
  // One another writer put at the name meanwhile is theirs: it stays.
  {
    safefile::FolderLock lock;
    safefile::Error error;
    ASSERT_TRUE(lock.take(spot("keys"), [](const std::string &) {}, error,
                          safefile::LockFile::removed))
        << error.message;
    dir.write("other", "", 0600);
    ASSERT_EQ(rename(path("other").c_str(), lock_file.c_str()), 0);
  }
  EXPECT_EQ(access(lock_file.c_str(), F_OK), 0) << "another's was removed";
  ASSERT_EQ(unlink(lock_file.c_str()), 0);
  // Taken again in this process, to be kept: kept, once both are done.
  {
    safefile::FolderLock lock, again;
    safefile::Error error;
    ASSERT_TRUE(lock.take(spot("keys"), [](const std::string &) {}, error,
                          safefile::LockFile::removed));
    ASSERT_TRUE(again.take(spot("keys"), [](const std::string &) {}, error,
                           safefile::LockFile::kept));
  }
  EXPECT_EQ(access(lock_file.c_str(), F_OK), 0) << "one to keep was removed";
  ASSERT_EQ(unlink(lock_file.c_str()), 0);
  {
    safefile::FolderLock lock;
    safefile::Error error;
    ASSERT_TRUE(lock.take(spot("keys"), [](const std::string &) {}, error));
  }
  ASSERT_EQ(access(lock_file.c_str(), F_OK), 0);
  EXPECT_EQ(stat_of(lock_file).st_mode & 0777, 0600u);
  ASSERT_EQ(unlink(lock_file.c_str()), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
  {
    safefile::FolderLock lock;
    safefile::Error error;
    ASSERT_TRUE(lock.take(spot("keys"), [](const std::string &) {}, error));
  }
  EXPECT_EQ(stat_of(lock_file).st_mode & 0777, 0660u)
      << "the group that may write the folder may take the lock";
}

// A lock file replaced between its opening and its lock is no lock of the
// folder's: the one at the name now is locked instead.
TEST_F(SafeFile, ALockFileReplacedMeanwhileIsLockedAnew) {
  const std::string lock_file = path(safefile::LOCK_FILE_NAME);
  dir.write(safefile::LOCK_FILE_NAME, "", 0600);
  before_flock = [&] {
    dir.write("other", "", 0600);
    rename(path("other").c_str(), lock_file.c_str());
  };
  const ino_t first = stat_of(lock_file).st_ino;
  safefile::FolderLock lock;
  safefile::Error error;
  ASSERT_TRUE(lock.take(spot("keys"), [](const std::string &) {}, error))
      << error.message;
  EXPECT_FALSE(before_flock) << "no lock was taken";
  EXPECT_NE(stat_of(lock_file).st_ino, first);
  const int probe = open(lock_file.c_str(), O_RDONLY);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1)
      << "the file at the name is not locked";
  close(probe);
  lock = safefile::FolderLock(); // let go

  // One replaced before every lock: given up on, and said, after a few
  // tries rather than forever.
  int replaced = 0;
  std::function<void()> replace;
  replace = [&] {
    ++replaced;
    dir.write("other", "", 0600);
    rename(path("other").c_str(), lock_file.c_str());
    if (replaced < 1000)
      before_flock = replace;
  };
  before_flock = replace;
  safefile::FolderLock never;
  EXPECT_FALSE(never.take(spot("keys"), [](const std::string &) {}, error));
  EXPECT_TRUE(has(error.message, "keeps being replaced; nothing was done"))
      << error.message;
  EXPECT_GT(replaced, 1);
  EXPECT_LT(replaced, 1000);
}

// Whatever is at the lock file's name and is not a lock file the tool could
// have made is refused, and nothing is locked.
TEST_F(SafeFile, ALockFileThatIsNotTheToolsIsRefused) {
  const std::string lock_file = path(safefile::LOCK_FILE_NAME);
  struct Row {
    const char *what;
    std::function<void()> make;
    const char *refusal;
  };
  const std::vector<Row> rows = {
      {"a link", [&] { symlink("keys", lock_file.c_str()); },
       "is a symbolic link, not a lock file"},
      {"a FIFO", [&] { mkfifo(lock_file.c_str(), 0600); },
       "is a FIFO, not a lock file"},
      {"a folder", [&] { mkdir(lock_file.c_str(), 0700); },
       "is a folder, not a lock file"},
      {"others may open it",
       [&] {
         dir.write(safefile::LOCK_FILE_NAME, "");
         chmod(lock_file.c_str(), 0644);
       },
       "can be opened by users who cannot change files in the folder"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    rmdir(lock_file.c_str());
    unlink(lock_file.c_str());
    row.make();
    safefile::FolderLock lock;
    safefile::Error error;
    EXPECT_FALSE(lock.take(spot("keys"), [](const std::string &) {}, error));
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(has(error.message, row.refusal)) << error.message;
    EXPECT_TRUE(has(error.message, "nothing was done")) << error.message;
  }
}

TEST_F(SafeFile, ALockFileOfAStrangerIsRefused) {
  KELDRA_NEED_USERS(srv, mal);
  const std::string lock_file = path(safefile::LOCK_FILE_NAME);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  give(dir.path(), srv);
  dir.write(safefile::LOCK_FILE_NAME, "", 0600);
  give(lock_file, mal);
  safefile::FolderLock lock;
  safefile::Error error;
  EXPECT_FALSE(lock.take(spot("keys"), [](const std::string &) {}, error));
  EXPECT_TRUE(has(error.message, "belongs to " + mal.name +
                                     ", who is not the folder's owner"))
      << error.message;
  // The folder owner's own is taken, and one made by root is given to the
  // folder's owner.
  give(lock_file, srv);
  safefile::FolderLock owners;
  EXPECT_TRUE(owners.take(spot("keys"), [](const std::string &) {}, error))
      << error.message;
  ASSERT_EQ(mkdir(path("sub").c_str(), 0750), 0);
  give(path("sub"), srv);
  {
    safefile::FolderLock made;
    ASSERT_TRUE(made.take(spot("sub/keys"), [](const std::string &) {}, error))
        << error.message;
  }
  const struct stat st = stat_of(path("sub/") + safefile::LOCK_FILE_NAME);
  EXPECT_EQ(st.st_uid, srv.uid);
  EXPECT_EQ(st.st_gid, srv.gid);
}

// The lock file a run makes is for exactly those who may change files in
// the folder: its owner, its group where the group may write, or everyone
// in a folder everyone may write; a run waiting says who they are.
TEST_F(SafeFile, ALockFileIsForThoseWhoMayWriteTheFolder) {
  KELDRA_NEED_USERS(srv, mal);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  struct Row {
    const char *folder;
    mode_t mode;
    const TestUser *owner; // root's where none
    const TestUser *group; // the owner's where none
    mode_t lock_mode;
    uid_t lock_uid;
    gid_t lock_gid;
    std::string who;
  };
  const std::string server_group = safefile::group_name(srv.gid);
  for (const Row &row : {
           Row{"roots", 0755, nullptr, nullptr, 0600, 0, getegid(),
               "only root can take it"},
           Row{"servers", 0755, &srv, nullptr, 0600, srv.uid, srv.gid,
               "only root and " + srv.name + " can take it"},
           Row{"group", 0775, nullptr, &srv, 0660, 0, srv.gid,
               "only root and the group " + server_group + " can take it"},
           Row{"everyones", 01777, nullptr, nullptr, 0666, 0, getegid(),
               "every user can change files there, and take it"},
       }) {
    SCOPED_TRACE(row.folder);
    const std::string folder = path(row.folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    if (row.owner)
      give(folder, *row.owner);
    if (row.group) {
      ASSERT_EQ(chown(folder.c_str(), static_cast<uid_t>(-1), row.group->gid),
                0);
    }
    ASSERT_EQ(chmod(folder.c_str(), row.mode), 0);
    LockHolder first(folder);
    ASSERT_TRUE(first.held());
    const struct stat lock =
        stat_of(folder + "/" + safefile::LOCK_FILE_NAME);
    EXPECT_EQ(lock.st_mode & 07777, row.lock_mode);
    EXPECT_EQ(lock.st_uid, row.lock_uid);
    EXPECT_EQ(lock.st_gid, row.lock_gid);

    std::string waited;
    {
      safefile::FolderLock second;
      safefile::Error error;
      ASSERT_TRUE(second.take(
          spot(std::string(row.folder) + "/keys"),
          [&](const std::string &notice) {
            waited = notice;
            first.release();
          },
          error))
          << error.message;
    }
    EXPECT_TRUE(has(waited, "' (" + row.who + ")")) << waited;

    // A stranger takes it only where everyone may write the folder, and is
    // told who may where not.
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(said[0]);
      if (setgroups(0, nullptr) != 0 || setgid(mal.gid) != 0 ||
          setuid(mal.uid) != 0)
        _exit(2);
      safefile::FolderLock theirs;
      safefile::Error error;
      const std::string text =
          theirs.take(spot(std::string(row.folder) + "/keys"),
                      [](const std::string &) {}, error)
              ? "taken"
              : error.message;
      (void)!write(said[1], text.data(), text.size());
      _exit(0);
    }
    close(said[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(said[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    close(said[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, row.mode == 01777
                        ? "taken"
                        : "can't open the lock file '" + folder + "/" +
                              safefile::LOCK_FILE_NAME + "': " +
                              strerror(EACCES) + " (" + row.who +
                              "); nothing was done");
  }
}

// A holder that never lets go: the wait ends at the deadline, and says who
// holds the lock.
TEST_F(SafeFile, AWaitForTheLockEndsAtItsDeadline) {
  LockHolder first(dir.path());
  ASSERT_TRUE(first.held());
  safefile::FolderLock second;
  safefile::Error error;
  int notices = 0;
  struct timespec start {}, end {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  EXPECT_FALSE(second.take(spot("keys"),
                           [&](const std::string &) { ++notices; }, error));
  clock_gettime(CLOCK_MONOTONIC, &end);
  // The 30 seconds the manual promises: not fewer, and not many more even
  // on a busy machine.
  const long waited = end.tv_sec - start.tv_sec;
  EXPECT_GE(waited + 1, 30L) << "gave up early";
  EXPECT_LT(waited, 30L + 25) << "waited on past its deadline";
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(has(error.message, "process " + std::to_string(first.pid())))
      << error.message;
  EXPECT_TRUE(has(error.message, "still holds the lock of")) << error.message;
}

// ----------------------------------------------------------- numbered backups

// Which names at backup names are no backups of the key file: what is not
// a regular file, a stranger's, a file of other names, one in a folder
// others may write. They are listed with why, never pruned, and the next
// number passes over them.
TEST_F(SafeFile, OnlyRealBackupsAreCountedAndPruned) {
  dir.write("keys", "1;09\n");
  const safefile::PathSpot at = spot("keys");
  for (const char *n : {"1", "2", "3"})
    dir.write(std::string("keys.~") + n + "~", std::string("1;0") + n + "\n");
  dir.write("else", "9;99\n");
  ASSERT_EQ(link(path("else").c_str(), path("keys.~4~").c_str()), 0);
  ASSERT_EQ(symlink("else", path("keys.~5~").c_str()), 0);
  for (const char *not_backup : {"keys.~0~", "keys.~01~", "keys.~x~",
                                 "keys.~~", "keys~1~", "keys.~1000000000~",
                                 "keys.~12"})
    dir.write(not_backup, "1;00\n");

  std::vector<safefile::Backup> listed;
  safefile::Error error;
  ASSERT_TRUE(safefile::list_backups(at, geteuid(), listed, error))
      << error.message;
  ASSERT_EQ(listed.size(), 5u);
  for (unsigned long n = 5; n >= 1; --n)
    EXPECT_EQ(listed[5 - n].number, n) << "newest first";
  EXPECT_EQ(listed[0].problem, "is a symbolic link");
  EXPECT_EQ(listed[1].problem, "has other names besides this one");
  for (size_t i = 2; i < 5; ++i)
    EXPECT_EQ(listed[i].problem, "") << listed[i].name;

  std::vector<std::string> removed;
  ASSERT_TRUE(safefile::prune_backups(at, geteuid(), 2, removed, error));
  EXPECT_EQ(removed, std::vector<std::string>{"keys.~1~"});
  EXPECT_EQ(read_file(path("else")), "9;99\n");
  EXPECT_EQ(access(path("keys.~4~").c_str(), F_OK), 0);
  EXPECT_EQ(access(path("keys.~3~").c_str(), F_OK), 0);
  EXPECT_EQ(access(path("keys.~2~").c_str(), F_OK), 0);
  // The one to spare is neither removed nor counted.
  ASSERT_TRUE(
      safefile::prune_backups(at, geteuid(), 1, removed, error, "keys.~3~"));
  EXPECT_EQ(removed, std::vector<std::string>{});
  ASSERT_TRUE(safefile::prune_backups(at, geteuid(), 1, removed, error));
  EXPECT_EQ(removed, std::vector<std::string>{"keys.~2~"});
  EXPECT_EQ(stat_of(path("keys.~4~")).st_nlink, 2u);

  // The next backup is past every name, and a copy of the file's bytes.
  safefile::KeptBackup kept;
  struct stat st = stat_of(path("keys"));
  ASSERT_TRUE(safefile::keep_backup_of(at, "1;09\n", st, kept, error))
      << error.message;
  EXPECT_EQ(kept.name, "keys.~6~");
  EXPECT_TRUE(kept.made);
  EXPECT_EQ(read_file(path("keys.~6~")), "1;09\n");
  EXPECT_NE(stat_of(path("keys.~6~")).st_ino, st.st_ino);

  // In a folder its group may write, anything at a backup's name could be
  // a plant: none is a backup.
  ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
  const safefile::PathSpot shared = spot("keys");
  ASSERT_TRUE(safefile::list_backups(shared, geteuid(), listed, error));
  for (const safefile::Backup &b : listed)
    if (b.name == "keys.~3~") {
      EXPECT_TRUE(has(b.problem, "in a folder that others can write"))
          << b.problem;
    }
  ASSERT_TRUE(safefile::prune_backups(shared, geteuid(), 1, removed, error));
  EXPECT_TRUE(removed.empty());
  // Not even the file's own second name, as an interrupted change leaves
  // it: a backup of its own is made.
  ASSERT_EQ(link(path("keys").c_str(), path("keys.~7~").c_str()), 0);
  const int fd = open(path("keys").c_str(), O_RDONLY);
  st = stat_of(path("keys"));
  ASSERT_TRUE(safefile::keep_backup(shared, fd, st, kept, error))
      << error.message;
  close(fd);
  EXPECT_EQ(kept.name, "keys.~8~");
  EXPECT_TRUE(kept.made);
}

// A backup is the file's own inode where it can be, with its owner and
// mode; a copy of a file of other names is one of a single name with the
// same owner and mode; a dropped backup goes only while its name holds
// what this run put there.
TEST_F(SafeFile, ABackupKeepsTheFileAndADropTakesOnlyItsOwn) {
  dir.write("keys", "1;00\n", 0640);
  ASSERT_EQ(chmod(path("keys").c_str(), 0640), 0);
  const safefile::PathSpot at = spot("keys");
  const int fd = open(path("keys").c_str(), O_RDONLY);
  struct stat st {};
  fstat(fd, &st);
  safefile::KeptBackup kept;
  safefile::Error error;
  ASSERT_TRUE(safefile::keep_backup(at, fd, st, kept, error)) << error.message;
  close(fd);
  EXPECT_EQ(kept.name, "keys.~1~");
  EXPECT_EQ(stat_of(path("keys.~1~")).st_ino, st.st_ino);

  // Dropped: what this run made goes.
  safefile::drop_backup(at, kept);
  EXPECT_EQ(access(path("keys.~1~").c_str(), F_OK), -1);
  EXPECT_EQ(read_file(path("keys")), "1;00\n");

  // A copy, where the file has another name.
  ASSERT_EQ(link(path("keys").c_str(), path("alias").c_str()), 0);
  const int again = open(path("keys").c_str(), O_RDONLY);
  fstat(again, &st);
  ASSERT_TRUE(safefile::keep_backup(at, again, st, kept, error))
      << error.message;
  close(again);
  const struct stat copy = stat_of(path(kept.name));
  EXPECT_NE(copy.st_ino, st.st_ino);
  EXPECT_EQ(copy.st_nlink, 1u);
  EXPECT_EQ(copy.st_mode & 07777, 0640u);
  EXPECT_EQ(copy.st_uid, st.st_uid);
  EXPECT_EQ(read_file(path(kept.name)), "1;00\n");
  EXPECT_EQ(kept.st.st_ino, copy.st_ino);

  // Replaced meanwhile by someone else: not this run's to drop.
  dir.write("someone", "someone else's\n");
  ASSERT_EQ(rename(path("someone").c_str(), path(kept.name).c_str()), 0);
  safefile::drop_backup(at, kept);
  EXPECT_EQ(read_file(path(kept.name)), "someone else's\n");

  // Sealed in its own place: the name now holds the new bytes, with the
  // owner and mode it is given.
  bool replaced = false;
  st.st_mode = S_IFREG | 0600;
  ASSERT_TRUE(safefile::replace_backup(at, kept.name, "sealed\n", st, replaced,
                                       error))
      << error.message;
  EXPECT_TRUE(replaced);
  EXPECT_EQ(read_file(path(kept.name)), "sealed\n");
  EXPECT_EQ(stat_of(path(kept.name)).st_mode & 07777, 0600u);
  EXPECT_TRUE(staged_names().empty());
  EXPECT_EQ(safefile::backup_name("keys", 12), "keys.~12~");
}

TEST_F(SafeFile, ABackupOfAStrangerIsNoBackup) {
  KELDRA_NEED_USERS(srv, mal);
  dir.write("keys", "1;00\n");
  give(path("keys"), srv);
  for (const char *n : {"1", "2"}) {
    dir.write(std::string("keys.~") + n + "~", "1;00\n");
    give(path(std::string("keys.~") + n + "~"), srv);
  }
  dir.write("keys.~3~", "1;00\n");
  give(path("keys.~3~"), mal);
  const safefile::PathSpot at = spot("keys");
  std::vector<safefile::Backup> listed;
  safefile::Error error;
  ASSERT_TRUE(safefile::list_backups(at, srv.uid, listed, error));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].problem, "belongs to " + mal.name + ", not to " +
                                   srv.name + " who owns the key file");
  std::vector<std::string> removed;
  ASSERT_TRUE(safefile::prune_backups(at, srv.uid, 1, removed, error));
  EXPECT_EQ(removed, std::vector<std::string>{"keys.~1~"});
  EXPECT_EQ(access(path("keys.~3~").c_str(), F_OK), 0);

  // The stranger's name is passed over, not counted: the next is 4, and
  // a backup made for the server's file is the server's.
  const int fd = open(path("keys").c_str(), O_RDONLY);
  struct stat st {};
  fstat(fd, &st);
  safefile::KeptBackup kept;
  ASSERT_TRUE(safefile::keep_backup(at, fd, st, kept, error)) << error.message;
  close(fd);
  EXPECT_EQ(kept.name, "keys.~4~");
  EXPECT_EQ(stat_of(path("keys.~4~")).st_uid, srv.uid);

  // In a folder of the stranger's, the server's files could be anyone's.
  ASSERT_EQ(mkdir(path("theirs").c_str(), 0755), 0);
  give(path("theirs"), mal);
  dir.write("theirs/keys", "1;00\n");
  dir.write("theirs/keys.~1~", "1;00\n");
  give(path("theirs/keys.~1~"), srv);
  safefile::PathSpot there;
  ASSERT_TRUE(safefile::locate(path("theirs/keys"), safefile::LastLink::follow,
                               there, error));
  ASSERT_TRUE(safefile::list_backups(there, srv.uid, listed, error));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(has(listed[0].problem, "who could have put any file of"))
      << listed[0].problem;
}

// The next backup of a file follows the highest regular file at a backup
// name that the file's owner, the folder's owner or root made, gaps below
// it or not, whoever runs; a stranger's names and links are passed over,
// never followed.
TEST_F(SafeFile, TheNextBackupFollowsTheHighestTheOwnerOrRootMade) {
  KELDRA_NEED_USERS(srv, mal);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  struct Row {
    const char *names; // a backup number's digit and whose: s, m, r, or l (a link of s)
    unsigned long next;
    const TestUser *key_owner;
    const TestUser *folder_owner = nullptr; // root's where none
    bool as_key_owner = false;              // else as root
  };
  int folders = 0;
  for (const Row &row :
       {Row{"1s3s", 4, &srv}, Row{"1s3s5m", 4, &srv}, Row{"2r", 3, &srv},
        Row{"2m", 1, &srv}, Row{"1m2m", 3, &srv}, Row{"1s3l", 2, &srv},
        // the folder owner's names count, and root's for anyone
        Row{"2s", 3, &mal, &srv}, Row{"2r", 3, &srv, &srv, true}}) {
    SCOPED_TRACE(row.names);
    const std::string folder = "f" + std::to_string(++folders);
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    if (row.folder_owner)
      give(path(folder), *row.folder_owner);
    dir.write(folder + "/keys", "1;00\n");
    give(path(folder + "/keys"), *row.key_owner);
    for (const char *at = row.names; *at != '\0'; at += 2) {
      const std::string name = folder + "/keys.~" + at[0] + "~";
      if (at[1] == 'l')
        ASSERT_EQ(symlink("keys", path(name).c_str()), 0);
      else
        dir.write(name, "1;00\n");
      if (at[1] != 'r')
        give(path(name), at[1] == 'm' ? mal : srv);
    }
    // The number found, in a child where it is the key file's owner's run.
    const uid_t owner = row.key_owner->uid;
    const pid_t child = fork();
    if (child == 0) {
      if (row.as_key_owner &&
          (setgroups(0, nullptr) != 0 || setgid(row.key_owner->gid) != 0 ||
           setuid(owner) != 0))
        _exit(99);
      safefile::PathSpot at;
      safefile::Error error;
      std::vector<safefile::Backup> listed;
      if (!safefile::locate(path(folder + "/keys"), safefile::LastLink::follow,
                            at, error) ||
          !safefile::list_backups(at, owner, listed, error))
        _exit(98);
      _exit(static_cast<int>(safefile::next_backup_number(at, listed, owner)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(static_cast<unsigned long>(WEXITSTATUS(status)), row.next);
  }
}

// ---------------------------------------------------------------- whole file

// A file is read whole however its reads come, up to a limit; a stream
// that goes past it is cut off; what is no regular file is never opened.
TEST_F(SafeFile, AFileIsReadWholeWithinItsLimit) {
  const std::string big(70000, 'k');
  dir.write("big", big);
  keldra::SecretString bytes;
  safefile::Error error;
  ASSERT_TRUE(safefile::read_whole_file(path("big"), bytes, error))
      << error.message;
  EXPECT_EQ(bytes.view(), big);
  ASSERT_TRUE(safefile::read_whole_file(path("big"), bytes, error, 70000));
  EXPECT_EQ(bytes.view().size(), 70000u);
  EXPECT_FALSE(safefile::read_whole_file(path("big"), bytes, error, 69999));
  EXPECT_TRUE(has(error.message, "is 70000 bytes, more than the 69999 read "
                                 "here"))
      << error.message;

  // Through a pipe, in short pieces.
  for (const size_t size : {size_t(0), size_t(1), size_t(5000), size_t(200000)}) {
    SCOPED_TRACE(size);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string sent(size, 's');
    std::thread writer([&] {
      for (size_t at = 0; at < sent.size(); at += 777)
        (void)!write(ends[1], sent.data() + at, std::min<size_t>(777, sent.size() - at));
      close(ends[1]);
    });
    const bool read_it =
        safefile::read_whole_fd(ends[0], "the pipe", bytes, error, 100000);
    char rest[4096];
    while (read(ends[0], rest, sizeof rest) > 0) {
    }
    writer.join();
    close(ends[0]);
    if (size <= 100000) {
      ASSERT_TRUE(read_it) << error.message;
      EXPECT_EQ(bytes.view(), sent);
    } else {
      EXPECT_FALSE(read_it);
      EXPECT_TRUE(has(error.message, "the pipe gives more than the 100000 "
                                     "bytes read here"))
          << error.message;
    }
  }

  // An errno that an earlier call left is no interrupted read: the bytes
  // are all kept, and the end is the end. In a child of its own, which a
  // read that never ends cannot hold up.
  const pid_t child = fork();
  if (child == 0) {
    const int held = open(path("big").c_str(), O_RDONLY);
    errno = EINTR;
    keldra::SecretString read_back;
    safefile::Error why;
    _exit(held >= 0 && safefile::read_whole_fd(held, "big", read_back, why) &&
                  read_back.view() == big
              ? 0
              : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  const bool ended = wait_until(
      [&] { return waitpid(child, &status, WNOHANG) == child; }, 30);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the read never ended";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // From where the descriptor is: what is left.
  const int fd = open(path("big").c_str(), O_RDONLY);
  ASSERT_EQ(lseek(fd, 69990, SEEK_SET), 69990);
  ASSERT_TRUE(safefile::read_whole_fd(fd, "big", bytes, error, 10));
  EXPECT_EQ(bytes.view(), std::string(10, 'k'));
  close(fd);

  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(safefile::read_whole_file(path("fifo"), bytes, error));
  EXPECT_TRUE(has(error.message, "is a FIFO")) << error.message;
  EXPECT_FALSE(safefile::read_whole_file(path("missing"), bytes, error));
}

// ------------------------------------------------------------------- owners

TEST_F(SafeFile, OwnersAreReadAsChownReadsThem) {
  struct Row {
    const char *text;
    bool parses;
    uid_t uid;
    gid_t gid;
  };
  for (const Row &row : {Row{"root", true, 0, 0},
                         Row{"root:", true, 0, 0},
                         Row{"0", true, 0, 0},
                         Row{"0:0", true, 0, 0},
                         Row{"root:root", true, 0, 0},
                         Row{"no-such-user-here", false, 0, 0},
                         Row{"root:no-such-group-here", false, 0, 0},
                         Row{"4294967295", false, 0, 0},
                         Row{"-1", false, 0, 0},
                         Row{"", false, 0, 0},
                         Row{"0x0", false, 0, 0}}) {
    SCOPED_TRACE(row.text);
    safefile::Owner owner{12345, 12345};
    safefile::Error error;
    EXPECT_EQ(safefile::parse_owner(row.text, owner, error), row.parses)
        << error.message;
    if (row.parses) {
      EXPECT_EQ(owner.uid, row.uid);
      EXPECT_EQ(owner.gid, row.gid);
    } else {
      EXPECT_TRUE(has(error.message, "there is no")) << error.message;
    }
  }
  EXPECT_EQ(safefile::user_name(0), "root");
  EXPECT_EQ(safefile::group_name(0), "root");
  EXPECT_EQ(safefile::owner_name(0, 0), "root:root");
  EXPECT_EQ(safefile::user_name(4000000000u), "4000000000");
  EXPECT_TRUE(safefile::may_give_group(getegid()));
}

TEST_F(SafeFile, AnOwnerWithAGroupOfItsOwnKeepsIt) {
  KELDRA_NEED_USERS(srv, mal);
  safefile::Owner owner{};
  safefile::Error error;
  ASSERT_TRUE(safefile::parse_owner(srv.name + ":" + mal.name, owner, error))
      << error.message;
  EXPECT_EQ(owner.uid, srv.uid);
  EXPECT_EQ(owner.gid, mal.gid);
  ASSERT_TRUE(safefile::parse_owner(std::to_string(srv.uid) + ":" +
                                        std::to_string(mal.gid),
                                    owner, error));
  EXPECT_EQ(owner.uid, srv.uid);
  EXPECT_EQ(owner.gid, mal.gid);
  ASSERT_TRUE(safefile::parse_owner(srv.name, owner, error));
  EXPECT_EQ(owner.gid, srv.gid);
  // Only root, or a member, may give a group.
  const pid_t child = fork();
  if (child == 0) {
    const gid_t member_of = mal.gid;
    if (setgroups(1, &member_of) != 0 || setgid(srv.gid) != 0 ||
        setuid(srv.uid) != 0)
      _exit(2);
    _exit(safefile::may_give_group(srv.gid) && !safefile::may_give_group(0) &&
                  safefile::may_give_group(mal.gid)
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ------------------------------------------------------------------- wiping

// A file goes zeroed, every byte of it, whatever its size; a file of
// another name, or not the one expected, is neither zeroed nor removed.
TEST_F(SafeFile, AWipeZeroesEveryByteOfAFileOfOneNameOnly) {
  for (const size_t size : {size_t(1), size_t(4095), size_t(4096),
                            size_t(4097), size_t(20000)}) {
    SCOPED_TRACE(size);
    const std::string bytes(size, 'x');
    dir.write("secret", bytes);
    const int held = open(path("secret").c_str(), O_RDONLY);
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(safefile::wipe_and_remove(folder, "secret"));
    EXPECT_EQ(access(path("secret").c_str(), F_OK), -1);
    std::string after(size, 'y');
    EXPECT_EQ(pread(held, &after[0], size, 0), static_cast<ssize_t>(size));
    EXPECT_EQ(after, std::string(size, '\0'));
    close(held);
    close(folder);
  }

  dir.write("secret", "1;00\n");
  ASSERT_EQ(link(path("secret").c_str(), path("alias").c_str()), 0);
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(safefile::wipe_and_remove(folder, "secret"));
  EXPECT_EQ(read_file(path("alias")), "1;00\n");
  EXPECT_EQ(read_file(path("secret")), "1;00\n");
  ASSERT_EQ(unlink(path("alias").c_str()), 0);

  // Expected to be another inode: left whole.
  const struct stat other = stat_of(dir.path());
  EXPECT_FALSE(safefile::wipe_and_remove(folder, "secret", &other));
  EXPECT_EQ(read_file(path("secret")), "1;00\n");
  const struct stat same = stat_of(path("secret"));
  EXPECT_TRUE(safefile::wipe_and_remove(folder, "secret", &same));
  EXPECT_EQ(access(path("secret").c_str(), F_OK), -1);

  // Never through a link, nor onto a FIFO.
  dir.write("target", "1;00\n");
  ASSERT_EQ(symlink("target", path("link").c_str()), 0);
  EXPECT_FALSE(safefile::wipe_and_remove(folder, "link"));
  EXPECT_EQ(read_file(path("target")), "1;00\n");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(safefile::wipe_and_remove(folder, "fifo"));
  EXPECT_EQ(access(path("fifo").c_str(), F_OK), 0);
  close(folder);

  // Zeroed through a descriptor: done only when every byte was written.
  for (const size_t size : {size_t(0), size_t(10), size_t(5000)}) {
    dir.write("zeroed", std::string(size, 'z'));
    const int writable = open(path("zeroed").c_str(), O_RDWR);
    EXPECT_TRUE(safefile::zero_through(writable)) << size;
    close(writable);
    EXPECT_EQ(read_file(path("zeroed")), std::string(size, '\0'));
  }
  dir.write("zeroed", "1;00\n");
  const int read_only = open(path("zeroed").c_str(), O_RDONLY);
  EXPECT_FALSE(safefile::zero_through(read_only));
  close(read_only);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_FALSE(safefile::zero_through(ends[1]));
  close(ends[0]);
  close(ends[1]);
}

// A wiped folder's files are zeroed before they go, and a file of another
// name in it is not zeroed.
TEST_F(SafeFile, AWipedFolderZeroesWhatIsItsOwnOnly) {
  ASSERT_EQ(mkdir(path("copy").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("copy/inner").c_str(), 0700), 0);
  dir.write("copy/keys.txt", "1;00\n");
  dir.write("copy/inner/swap", std::string(9000, 's'));
  dir.write("kept", "2;00\n");
  ASSERT_EQ(link(path("kept").c_str(), path("copy/alias").c_str()), 0);
  const int keys = open(path("copy/keys.txt").c_str(), O_RDONLY);
  const int swap = open(path("copy/inner/swap").c_str(), O_RDONLY);
  const int parent = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // In a child of its own, which a wipe that never ends cannot hold up.
  const pid_t child = fork();
  if (child == 0)
    _exit(safefile::wipe_folder(parent, "copy") ? 0 : 1);
  ASSERT_GT(child, 0);
  int status = -1;
  const bool ended = wait_until(
      [&] { return waitpid(child, &status, WNOHANG) == child; }, 60);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the wipe never ended";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(parent);
  EXPECT_EQ(access(path("copy").c_str(), F_OK), -1);
  std::string bytes(5, 'y');
  EXPECT_EQ(pread(keys, &bytes[0], 5, 0), 5);
  EXPECT_EQ(bytes, std::string(5, '\0'));
  std::string more(9000, 'y');
  EXPECT_EQ(pread(swap, &more[0], 9000, 0), 9000);
  EXPECT_EQ(more, std::string(9000, '\0'));
  EXPECT_EQ(read_file(path("kept")), "2;00\n");
  close(keys);
  close(swap);

  // A link to a folder, inside the folder or in its place, is never
  // followed: what it leads to stays whole.
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0700), 0);
  dir.write("elsewhere/keys.txt", "3;00\n");
  ASSERT_EQ(mkdir(path("copy").c_str(), 0700), 0);
  ASSERT_EQ(symlink("../elsewhere", path("copy/outside").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", path("linked").c_str()), 0);
  const int again = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(safefile::wipe_folder(again, "copy"));
  EXPECT_FALSE(safefile::wipe_folder(again, "linked"));
  close(again);
  EXPECT_EQ(read_file(path("elsewhere/keys.txt")), "3;00\n");
  EXPECT_EQ(access(path("copy").c_str(), F_OK), -1);
}

// ----------------------------------------------------------- signal cleanup

// What a child leaves when an ending signal comes between what it means to
// do and its end: each file it registered goes zeroed, a folder whole; one
// it forgot stays; a signal while they are held waits for the release.
TEST_F(SafeFile, AnEndingSignalRemovesWhatWasRegisteredAndOnlyThat) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal));
    ScratchDir here;
    const std::string at = here.path();
    here.write("registered", "secret\n");
    here.write("forgotten", "kept\n");
    ASSERT_EQ(mkdir((at + "/folder").c_str(), 0700), 0);
    here.write("folder/inside", "secret\n");
    const int held = open((at + "/registered").c_str(), O_RDONLY);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      const int folder = open(at.c_str(), O_RDONLY | O_DIRECTORY);
      // The first slot forgotten, the others kept.
      safefile::forget_on_signal(safefile::remove_on_signal(folder, "forgotten"));
      safefile::remove_on_signal(folder, "registered");
      safefile::remove_folder_on_signal(folder, "folder");
      {
        safefile::EndingSignalsHeld hold;
        raise(signal);
        // Still here: the signal waits for the hold to end.
        (void)!write(ready[1], "h", 1);
      }
      _exit(0); // not reached
    }
    close(ready[1]);
    char said = 0;
    EXPECT_EQ(read(ready[0], &said, 1), 1) << "ended while signals were held";
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(access((at + "/registered").c_str(), F_OK), -1);
    char byte = 'x';
    EXPECT_EQ(pread(held, &byte, 1, 0), 1);
    EXPECT_EQ(byte, '\0') << "removed without being zeroed";
    close(held);
    EXPECT_EQ(read_file(at + "/forgotten"), "kept\n");
    EXPECT_EQ(access((at + "/folder").c_str(), F_OK), -1);
  }

  // A signal that the program was started to ignore (nohup's SIGHUP) stays
  // ignored: it ends nothing, and removes nothing.
  ScratchDir here;
  here.write("registered", "secret\n");
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGHUP, SIG_IGN);
    const int folder = open(here.path().c_str(), O_RDONLY | O_DIRECTORY);
    safefile::remove_on_signal(folder, "registered");
    raise(SIGHUP);
    _exit(7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_EQ(read_file(here.path() + "/registered"), "secret\n");
}

// A staged file that had to take a name is gone after an ending signal at
// any point before it is put in place.
TEST_F(SafeFile, AStagedFileOfANameGoesWithAnEndingSignal) {
  no_tmpfile = true;
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    const pid_t child = fork();
    if (child == 0) {
      safefile::StagedFile staged;
      safefile::Error error;
      if (!staged.create(spot("keys"), error))
        _exit(3);
      if (step >= 1 && !staged.write_all("secret\n", error))
        _exit(3);
      if (step >= 2 && !staged.give(geteuid(), getegid(), 0640, error))
        _exit(3);
      raise(SIGTERM);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(names(), std::set<std::string>{}) << "left behind";
  }
}

// ------------------------------------------------------------ private copies

// The plain copy an edit works on: in a private memory folder of its own,
// with whatever an editor leaves beside it wiped, and wiped whole when the
// edit ends, however it ends; copies a killed run left go at the next.
class PrivateCopies : public SafeFile {
protected:
  PrivateCopies() : runtime_("/dev/shm") {
    chmod(runtime_.path().c_str(), 0700);
    const char *had = getenv("XDG_RUNTIME_DIR");
    had_ = had != nullptr;
    if (had_)
      saved_ = had;
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  ~PrivateCopies() override {
    if (had_)
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  const std::string &runtime() const { return runtime_.path(); }
  std::set<std::string> in_runtime() const { return names(runtime()); }
  // names() of a folder given by its whole path.
  static std::set<std::string> names(const std::string &folder) {
    std::set<std::string> found;
    std::vector<std::string> listed;
    safefile::Error error;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0 && safefile::folder_entries(fd, listed, error))
      found.insert(listed.begin(), listed.end());
    if (fd >= 0)
      close(fd);
    return found;
  }

private:
  ScratchDir runtime_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(PrivateCopies, AnEditsCopyIsWipedWithAllBesideIt) {
  if (!S_ISDIR(stat_of("/dev/shm").st_mode))
    GTEST_SKIP() << "no /dev/shm here";
  // What killed runs left: the person's own, private, unlocked copies go;
  // one in the making, one others may enter, one a running edit holds, or
  // (where it can be given away) another user's, is left.
  const bool as_root = geteuid() == 0;
  std::set<std::string> left = {".keldra-edit-making", "keldra-edit-open",
                                "keldra-edit-running"};
  if (as_root)
    left.insert("keldra-edit-theirs");
  std::set<std::string> made = left;
  made.insert("keldra-edit-old");
  for (const std::string &name : made) {
    const std::string folder = runtime() + "/" + name;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), name == "keldra-edit-open"
                                        ? 0755
                                        : 0700),
              0);
    const int fd = open((folder + "/keys.txt").c_str(), O_WRONLY | O_CREAT,
                        0600);
    (void)!write(fd, "1;00\n", 5);
    close(fd);
  }
  const int abandoned = open((runtime() + "/keldra-edit-old/keys.txt").c_str(),
                             O_RDONLY);
  const int running =
      open((runtime() + "/keldra-edit-running").c_str(), O_RDONLY);
  ASSERT_EQ(flock(running, LOCK_EX | LOCK_NB), 0);
  if (as_root) {
    ASSERT_EQ(chown((runtime() + "/keldra-edit-theirs").c_str(), 65534, 65534),
              0);
  }
  std::vector<std::string> notices;
  {
    safefile::PrivateCopy copy;
    safefile::Error error;
    ASSERT_TRUE(copy.prepare(
        [&](const std::string &notice) { notices.push_back(notice); }, error))
        << error.message;
    EXPECT_EQ(in_runtime(), left);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(has(notices[0], "removed '" + runtime() + "/keldra-edit-old'"))
        << notices[0];
    char byte = 'x';
    EXPECT_EQ(pread(abandoned, &byte, 1, 0), 1);
    EXPECT_EQ(byte, '\0') << "removed without being zeroed";

    ASSERT_TRUE(copy.create("1;00\n", error)) << error.message;
    const std::string at = copy.path();
    const std::string folder = at.substr(0, at.rfind('/'));
    EXPECT_EQ(folder.rfind(runtime() + "/keldra-edit-", 0), 0u) << at;
    EXPECT_EQ(stat_of(folder).st_mode & 0777, 0700u);
    EXPECT_EQ(read_file(at), "1;00\n");

    // An editor's backups and swap files go, zeroed; the copy stays.
    const int fd = open((folder + "/keys.txt~").c_str(), O_WRONLY | O_CREAT,
                        0600);
    (void)!write(fd, "1;00\n", 5);
    close(fd);
    ASSERT_EQ(symlink("keys.txt", (folder + "/.keys.txt.swp").c_str()), 0);
    const int backup = open((folder + "/keys.txt~").c_str(), O_RDONLY);
    ASSERT_TRUE(copy.remove_leftovers(error)) << error.message;
    EXPECT_EQ(names(folder), std::set<std::string>{"keys.txt"});
    EXPECT_EQ(pread(backup, &byte, 1, 0), 1);
    EXPECT_EQ(byte, '\0');
    close(backup);

    // What the editor saved is read back, whole.
    const std::string edited = "1;00\n2;" + std::string(64, 'a') + "\n";
    const std::string saved = folder + "/saved";
    const int out = open(saved.c_str(), O_WRONLY | O_CREAT, 0600);
    (void)!write(out, edited.data(), edited.size());
    close(out);
    ASSERT_EQ(rename(saved.c_str(), at.c_str()), 0);
    keldra::SecretString text;
    ASSERT_TRUE(copy.read(text, error)) << error.message;
    EXPECT_EQ(text.view(), edited);
    ASSERT_EQ(unlink(at.c_str()), 0);
    ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    EXPECT_FALSE(copy.read(text, error));
    EXPECT_TRUE(has(error.message, "is no regular file")) << error.message;
  }
  close(abandoned);
  EXPECT_EQ(in_runtime(), left) << "the copy outlived the edit";
  EXPECT_EQ(notices.size(), 1u)
      << "its end was said to fail: " << (notices.empty() ? "" : notices.back());

  // A folder that cannot be wiped at its end (moved away meanwhile) is
  // named, for the person to remove.
  notices.clear();
  std::string moved;
  {
    safefile::PrivateCopy copy;
    safefile::Error error;
    ASSERT_TRUE(copy.prepare(
        [&](const std::string &notice) { notices.push_back(notice); }, error))
        << error.message;
    ASSERT_TRUE(copy.create("1;00\n", error)) << error.message;
    const std::string at = copy.path();
    moved = at.substr(0, at.rfind('/'));
    ASSERT_EQ(rename(moved.c_str(), (runtime() + "/moved").c_str()), 0);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(has(notices[0], "can't remove the private folder '" + moved +
                                  "'"))
      << notices[0];
  EXPECT_TRUE(safefile::wipe_folder(AT_FDCWD, (runtime() + "/moved").c_str()));
  close(running);
}

// A run killed during the edit leaves its copy to the watcher, which wipes
// it as the run ends.
// The copy goes into $XDG_RUNTIME_DIR only where that is an absolute path
// to a folder of the person's own that no one else may enter, and no link
// to one; else into /dev/shm.
TEST_F(PrivateCopies, TheCopyIsInTheRuntimeFolderOnlyWhereItIsPrivate) {
  if (!S_ISDIR(stat_of("/dev/shm").st_mode))
    GTEST_SKIP() << "no /dev/shm here";
  struct Row {
    const char *what;
    mode_t mode;
    bool given_away;
    bool relative;
    bool used;
    bool through_link = false;
  };
  const std::string link = path("runtime-link");
  ASSERT_EQ(symlink(runtime().c_str(), link.c_str()), 0);
  for (const Row &row : {Row{"private", 0700, false, false, true},
                         Row{"its group may enter", 0710, false, false, false},
                         Row{"anyone may enter", 0701, false, false, false},
                         Row{"another user's", 0700, true, false, false},
                         Row{"relative", 0700, false, true, false},
                         Row{"a link to it", 0700, false, false, false, true}}) {
    SCOPED_TRACE(row.what);
    if (row.given_away && geteuid() != 0)
      continue; // nothing to give away as anyone else
    ASSERT_EQ(chmod(runtime().c_str(), row.mode), 0);
    ASSERT_EQ(chown(runtime().c_str(), row.given_away ? 65534 : geteuid(),
                    static_cast<gid_t>(-1)),
              0);
    // A relative path that leads to it from the working folder, "/" here.
    const int working = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(working, 0);
    if (row.relative) {
      ASSERT_EQ(chdir("/"), 0);
      setenv("XDG_RUNTIME_DIR", ("." + runtime()).c_str(), 1);
    }
    if (row.through_link)
      setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
    safefile::PrivateCopy copy;
    safefile::Error error;
    const bool made = copy.prepare([](const std::string &) {}, error) &&
                      copy.create("1;00\n", error);
    setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    EXPECT_EQ(fchdir(working), 0);
    close(working);
    ASSERT_TRUE(made) << error.message;
    const std::string base = row.used ? runtime() : "/dev/shm";
    EXPECT_EQ(copy.path().rfind(base + "/keldra-edit-", 0), 0u)
        << copy.path();
  }
  ASSERT_EQ(chown(runtime().c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chmod(runtime().c_str(), 0700), 0);
}

// The folder a copy is made in never takes the place of one at its name,
// even an empty one: the edit fails rather than use another's folder.
TEST_F(PrivateCopies, ACopysFolderNeverTakesTheNameOfAnother) {
  if (!S_ISDIR(stat_of("/dev/shm").st_mode))
    GTEST_SKIP() << "no /dev/shm here";
  safefile::PrivateCopy copy;
  safefile::Error error;
  ASSERT_TRUE(copy.prepare([](const std::string &) {}, error))
      << error.message;
  // The name the copy's folder will be given, foreseen, taken meanwhile.
  foreseen_random = true;
  next_random = 0;
  const std::string name =
      "keldra-edit-" + safefile::random_name(8, safefile::LOWER_CASE_LETTERS);
  const std::string there = runtime() + "/" + name;
  ASSERT_EQ(mkdir(there.c_str(), 0700), 0);
  const ino_t theirs = stat_of(there).st_ino;
  next_random = 0;
  EXPECT_FALSE(copy.create("1;00\n", error));
  EXPECT_TRUE(has(error.message,
                  "can't make a private folder in '" + runtime() + "'"))
      << error.message;
  EXPECT_EQ(stat_of(there).st_ino, theirs) << "the folder there was replaced";
}

TEST_F(PrivateCopies, AKilledEditsCopyIsWipedByItsWatcher) {
  if (!S_ISDIR(stat_of("/dev/shm").st_mode))
    GTEST_SKIP() << "no /dev/shm here";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    safefile::PrivateCopy copy;
    safefile::Error error;
    if (!copy.prepare([](const std::string &) {}, error) ||
        !copy.create("1;00\n", error))
      _exit(3);
    (void)!write(ready[1], "r", 1);
    raise(SIGKILL);
  }
  close(ready[1]);
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Within a minute, far more than a watcher needs, and before a runner's
  // own timeout could take the test for one that hangs.
  EXPECT_TRUE(wait_until([&] { return in_runtime().empty(); }, 60))
      << "left: " << *in_runtime().begin();
}

// -------------------------------------------------------------- random names

TEST_F(SafeFile, RandomNamesUseEveryLetterAndOnlyThose) {
  for (const char *letters : {safefile::NAME_LETTERS,
                              safefile::LOWER_CASE_LETTERS,
                              safefile::HEX_DIGITS}) {
    SCOPED_TRACE(letters);
    const std::string name = safefile::random_name(20000, letters);
    ASSERT_EQ(name.size(), 20000u);
    const std::set<char> used(name.begin(), name.end());
    EXPECT_EQ(used, std::set<char>(letters, letters + strlen(letters)));
  }
  EXPECT_EQ(safefile::random_name(0), "");
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i)
    names.insert(safefile::random_name(12));
  EXPECT_EQ(names.size(), 50u);
}

} // namespace
} // namespace keldra_test
