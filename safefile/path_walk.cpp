// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "safefile/path_walk.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

#include "safefile/folder_listing.h"
#include "safefile/owners.h"

namespace safefile {

namespace {

constexpr int MAX_LINKS = 40; // as the kernel allows in one path

std::deque<std::string> split(const std::string &path) {
  std::deque<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    if (slash > start)
      names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

std::string parent_of(const std::string &folder) {
  const size_t slash = folder.rfind('/');
  return slash == std::string::npos || slash == 0 ? "" : folder.substr(0, slash);
}

// As systemd's chase() judges each step: from something root owns to
// anything, else only to what the same user owns.
bool unsafe_transition(const struct stat &from, const struct stat &to) {
  return from.st_uid != 0 && from.st_uid != to.st_uid;
}

// The kernel's protected_symlinks rule, applied whatever the sysctl says: in
// a sticky folder that others can write, a link is followed only when it is
// the follower's own or the folder owner's.
bool protected_link(const struct stat &folder, const struct stat &link) {
  const bool sticky_shared =
      (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return sticky_shared && link.st_uid != geteuid() &&
         link.st_uid != folder.st_uid;
}

// Which folder on the way lets the caller not pass, and who may.
std::string closed_folder(const std::string &at, const struct stat &folder) {
  const std::string path = at.empty() ? "/" : at;
  const std::string who = user_name(geteuid());
  std::string text = "the folder '" + path + "' (" +
                     user_name(folder.st_uid) + "'s, mode " +
                     mode_text(folder.st_mode) +
                     ") does not let " + who + " in";
  if (folder.st_uid == geteuid())
    return text + "; let yourself in (chmod u+x '" + path + "')";
  return text + "; run keldra-keys as " +
         (folder.st_uid == 0 ? "root"
                             : user_name(folder.st_uid) + " or as root");
}

std::string reason(int e) { return strerror(e); }

// One walk of a path, a name at a time: `here` is the folder reached, `at`
// its absolute path ("" for the root), and `previous` what the next step is
// judged from (the folder, or the link that led on).
class Walk {
public:
  Walk(const std::string &path, LastLink last_link, PathSpot &spot,
       Error &error)
      : path_(path), last_link_(last_link), spot_(spot), error_(error) {}

  bool run() {
    spot_ = PathSpot();
    spot_.given = path_;
    if (path_.empty())
      return fail("is no path");
    if (!start())
      return false;
    while (!todo_.empty()) {
      const std::string name = todo_.front();
      todo_.pop_front();
      if (name == ".")
        continue;
      const bool last = todo_.empty();
      if (name == "..") {
        if (!step_up())
          return false;
        if (last)
          return fail("names a folder");
        continue;
      }
      if (last && last_link_ == LastLink::keep)
        return finish(name);
      switch (take(name, last)) {
      case Step::on:
        continue;
      case Step::found:
        return finish(name);
      case Step::failed:
        return false;
      }
    }
    return fail("names a folder");
  }

private:
  enum class Step { on, found, failed };

  bool fail(Fault fault, const std::string &why) {
    return error_.fail(fault, "'" + path_ + "' " + why);
  }
  bool fail(const std::string &why) { return fail(Fault::other, why); }

  bool start() {
    todo_ = split(path_);
    const bool absolute = path_[0] == '/';
    if (!absolute) {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr)
        return fail("can't be reached: the working folder has no path");
      at_ = std::string(cwd) == "/" ? "" : cwd;
    }
    here_ = keldra::UniqueFd(
        open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here_.valid() || fstat(here_.get(), &here_st_) != 0)
      return fail("can't be reached: " + reason(errno));
    previous_ = here_st_;
    return true;
  }

  bool step_up() {
    keldra::UniqueFd up(
        openat(here_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st {};
    if (!up.valid() || fstat(up.get(), &up_st) != 0)
      return fail("can't be reached: " + reason(errno));
    if (unsafe_transition(previous_, up_st))
      return fail("leads out of a folder of " + user_name(previous_.st_uid) +
                  " into one of " + user_name(up_st.st_uid) +
                  ", an unsafe path transition");
    here_ = std::move(up);
    here_st_ = previous_ = up_st;
    at_ = parent_of(at_);
    return true;
  }

  // The name opened as it is, never through a link, and then entered,
  // followed, or found to be the last.
  Step take(const std::string &name, bool last) {
    keldra::UniqueFd next(
        openat(here_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int e = errno;
      if (e == ENOENT && last)
        return Step::found;
      if (e == EACCES)
        fail("can't be reached: " + closed_folder(at_, here_st_));
      else
        fail(e == ENOENT ? Fault::missing : Fault::other,
             "can't be reached (at '" + at_ + "/" + name + "'): " + reason(e));
      return Step::failed;
    }
    struct stat st {};
    if (fstat(next.get(), &st) != 0) {
      fail("can't be reached: " + reason(errno));
      return Step::failed;
    }
    if (S_ISLNK(st.st_mode))
      return follow_link(name, next, st) ? Step::on : Step::failed;
    if (S_ISDIR(st.st_mode)) {
      if (!last && unsafe_transition(previous_, st)) {
        fail("leads from a folder of " + user_name(previous_.st_uid) +
             " into '" + at_ + "/" + name + "' of " + user_name(st.st_uid) +
             ", an unsafe path transition");
        return Step::failed;
      }
      if (last) // for the caller to refuse as it sees fit
        return Step::found;
      enter_folder(name, next, st);
      return Step::on;
    }
    if (!last) {
      fail("can't be reached: '" + at_ + "/" + name + "' is not a folder");
      return Step::failed;
    }
    // A link leads only to a file of its own owner's, or is root's.
    if (S_ISLNK(previous_.st_mode) && unsafe_transition(previous_, st)) {
      fail("is a symbolic link of " + user_name(previous_.st_uid) + " to '" +
           at_ + "/" + name + "' of " + user_name(st.st_uid) +
           ", an unsafe path transition");
      return Step::failed;
    }
    return Step::found;
  }

  // The link's target put before the rest of the path; the link's own
  // folder is where a relative target starts.
  bool follow_link(const std::string &name, const keldra::UniqueFd &link,
                   const struct stat &st) {
    const std::string where = at_ + "/" + name;
    if (++links_ > MAX_LINKS)
      return fail("is a loop of symbolic links");
    if (protected_link(here_st_, st))
      return fail("goes through the symbolic link '" + where + "' of " +
                  user_name(st.st_uid) +
                  " in a shared sticky folder, which is never followed");
    char target[PATH_MAX];
    const ssize_t n = readlinkat(link.get(), "", target, sizeof target - 1);
    const int read_errno = errno;
    target[n > 0 ? n : 0] = '\0';
    if (unsafe_transition(previous_, st)) {
      std::string why = "goes through the symbolic link '" + where + "' of " +
                        user_name(st.st_uid) + " in a folder of " +
                        user_name(previous_.st_uid) +
                        ", an unsafe path transition";
      // The caller's own link, in a folder whose owner could swap it: the
      // path it leads to is what to give.
      if (st.st_uid == geteuid() && n > 0)
        why += "; give the path it points to instead: '" +
               (target[0] == '/' ? std::string(target) : at_ + "/" + target) +
               "'";
      return fail(why);
    }
    if (n <= 0)
      return fail("can't be followed at '" + where + "': " +
                  reason(read_errno));
    std::deque<std::string> more = split(target);
    todo_.insert(todo_.begin(), more.begin(), more.end());
    previous_ = st;
    if (target[0] == '/') {
      keldra::UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat root_st {};
      if (!root.valid() || fstat(root.get(), &root_st) != 0)
        return fail("can't be reached: " + reason(errno));
      if (unsafe_transition(previous_, root_st))
        return fail("goes through the symbolic link '" + where + "' of " +
                    user_name(st.st_uid) +
                    " to an absolute path, an unsafe path transition");
      here_ = std::move(root);
      here_st_ = previous_ = root_st;
      at_ = "";
    }
    // A target of no names ("/", ".") leaves the walk at a folder, which
    // the walk's end refuses as it refuses any path that names one.
    return true;
  }

  void enter_folder(const std::string &name, keldra::UniqueFd &next,
                    const struct stat &st) {
    here_ = std::move(next);
    here_st_ = previous_ = st;
    at_ += "/" + name;
  }

  // A folder that can be read is opened for reading, so that it can be
  // listed and synced; one that can only be passed keeps its path handle.
  bool finish(const std::string &name) {
    spot_.name = name;
    keldra::UniqueFd readable(
        openat(here_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    spot_.folder = readable.valid() ? std::move(readable) : std::move(here_);
    if (fstat(spot_.folder.get(), &spot_.folder_stat) != 0)
      return fail("can't be reached: " + reason(errno));
    spot_.folder_path = at_;
    return true;
  }

  const std::string &path_;
  const LastLink last_link_;
  PathSpot &spot_;
  Error &error_;
  std::deque<std::string> todo_;
  std::string at_;
  keldra::UniqueFd here_{-1};
  struct stat here_st_ {}, previous_ {};
  int links_ = 0;
};

} // namespace

std::string PathSpot::full() const {
  return folder_path + "/" + name;
}

PathSpot beside(const PathSpot &spot, const std::string &name) {
  PathSpot at;
  at.folder = keldra::UniqueFd(fcntl(spot.folder.get(), F_DUPFD_CLOEXEC, 0));
  at.folder_stat = spot.folder_stat;
  at.folder_path = spot.folder_path;
  at.name = name;
  // Named as the person named the first, where its folder is the one they
  // wrote; else by its whole path.
  const size_t slash = spot.given.rfind('/');
  const std::string last =
      slash == std::string::npos ? spot.given : spot.given.substr(slash + 1);
  if (last == spot.name)
    at.given = spot.given.substr(0, slash == std::string::npos ? 0 : slash + 1) +
               name;
  else
    at.given = spot.folder_path + "/" + name;
  return at;
}

bool locate(const std::string &path, LastLink last_link, PathSpot &spot,
            Error &error) {
  return Walk(path, last_link, spot, error).run();
}

std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool open_in_spot(const PathSpot &spot, int flags, keldra::UniqueFd &fd,
                  struct stat &st, Error &error) {
  fd = keldra::UniqueFd(openat(spot.folder.get(), spot.name.c_str(),
                               flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ELOOP)
      return error.fail("'" + spot.given +
                        "' is a symbolic link, which is not followed here");
    return error.fail(e == ENOENT ? Fault::missing : Fault::other,
                      "can't open '" + spot.given + "': " + strerror(e));
  }
  if (fstat(fd.get(), &st) != 0)
    return error.fail("can't look at '" + spot.given + "': " +
                      strerror(errno));
  if (!S_ISREG(st.st_mode))
    return error.fail("'" + spot.given + "' is " + kind_of(st) +
                      ", not a regular file");
  // Back to blocking reads and writes, which a regular file never delays.
  const int status = fcntl(fd.get(), F_GETFL);
  if (status >= 0)
    fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return true;
}

} // namespace safefile
