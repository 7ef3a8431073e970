// edit: a key file's text in the person's editor, never on disk in the
// clear where that can be helped, and installed only when the server would
// load it and the person agreed to whatever it makes unreadable.
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/secure_memory.h"
#include "keyfile/signal_cleanup.h"
#include "keyfile/whole_file.h"
#include "tools/commands.h"
#include "tools/key_changes.h"
#include "tools/key_file_change.h"
#include "tools/terminal_prompt.h"

namespace keldra_keys {

namespace {

bool private_folder(const char *path) {
  struct stat st;
  return path != nullptr && *path == '/' && stat(path, &st) == 0 &&
         S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

bool is_folder(const char *path) {
  struct stat st;
  return path != nullptr && *path == '/' && stat(path, &st) == 0 &&
         S_ISDIR(st.st_mode);
}

// The text in a file of its own, in a folder of its own (0700), on a
// memory-backed filesystem where there is one; overwritten with zeros and
// removed with its folder when it goes, or when a signal ends the process.
class PrivateCopy {
public:
  bool create(std::string_view text, std::string &error) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (private_folder(runtime))
      base = runtime;
    else if (is_folder("/dev/shm"))
      base = "/dev/shm";
    else {
      const char *tmp = std::getenv("TMPDIR");
      base = is_folder(tmp) ? tmp : "/tmp";
      std::fprintf(stderr, "keldra-keys: warning: no memory-backed folder; "
                   "the text is written to '%s' while it is edited\n",
                   base.c_str());
    }
    std::string pattern = base + "/keldra-edit-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      error = "can't make a private folder in '" + base + "': " +
              strerror(errno);
      return false;
    }
    folder_ = pattern;
    folder_slot_ = keyfile::remove_on_signal(folder_, true);
    path_ = folder_ + "/keys.txt";
    const int fd =
        open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "can't make '" + path_ + "': " + strerror(errno);
      return false;
    }
    file_slot_ = keyfile::remove_on_signal(path_, false);
    const bool written =
        ::write(fd, text.data(), text.size()) ==
        static_cast<ssize_t>(text.size());
    close(fd);
    if (!written)
      error = "can't write '" + path_ + "'";
    return written;
  }
  ~PrivateCopy() {
    if (!path_.empty()) {
      // Zeros over the text before its name goes.
      struct stat st;
      const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0 && fstat(fd, &st) == 0) {
        const std::string zeros(static_cast<size_t>(st.st_size), '\0');
        ssize_t ignored = ::write(fd, zeros.data(), zeros.size());
        (void)ignored;
        fsync(fd);
      }
      if (fd >= 0)
        close(fd);
      unlink(path_.c_str());
      keyfile::forget_on_signal(file_slot_);
    }
    if (!folder_.empty()) {
      rmdir(folder_.c_str()); // emptied of an editor's leftovers after each run
      keyfile::forget_on_signal(folder_slot_);
    }
  }
  const std::string &path() const { return path_; }
  const std::string &folder() const { return folder_; }

private:
  std::string folder_, path_;
  int folder_slot_ = -1, file_slot_ = -1;
};

// Runs $VISUAL, else $EDITOR, else vi, on `path` as a shell would; true when
// it exits 0. The tool ignores the terminal's interrupt keys meanwhile: they
// are the editor's.
bool run_editor(const std::string &path) {
  const char *visual = std::getenv("VISUAL");
  const char *editor = std::getenv("EDITOR");
  const std::string command = visual && *visual   ? visual
                              : editor && *editor ? editor
                                                  : "vi";
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  const pid_t child = fork();
  if (child == 0) {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    const std::string script = command + " \"$1\"";
    execl("/bin/sh", "sh", "-c", script.c_str(), "sh", path.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool ok = child > 0;
  while (ok && waitpid(child, &status, 0) < 0)
    ok = errno == EINTR;
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Files an editor may leave beside the copy (backups, swap files) hold the
// text too: overwritten and removed.
void remove_leftovers(const std::string &folder, const std::string &keep) {
  if (DIR *dir = opendir(folder.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || folder + "/" + name == keep)
        continue;
      const std::string path = folder + "/" + name;
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const std::string zeros(static_cast<size_t>(st.st_size), '\0');
        ssize_t ignored = ::write(fd, zeros.data(), zeros.size());
        (void)ignored;
      }
      if (fd >= 0)
        close(fd);
      unlink(path.c_str());
    }
    closedir(dir);
  }
}

} // namespace

int run_edit(const EditOptions &options) {
  KeyFileChange change;
  if (const int status = begin_change(options.file, change); status != EXIT_OK)
    return status;
  const std::string &target = change.write.target();
  PrivateCopy copy;
  std::string error;
  if (!copy.create(change.current.text.view(), error))
    return refuse(error);

  for (;;) {
    const bool edited = run_editor(copy.path());
    remove_leftovers(copy.folder(), copy.path());
    if (!edited)
      return refuse("the editor did not end well; '" + target +
                    "' is unchanged");
    keyfile::SecretString text;
    if (!keyfile::read_whole_file(copy.path(), text, error))
      return refuse(error);
    if (text.view() == change.current.text.view()) {
      std::fprintf(stderr, "keldra-keys: no change; '%s' is as it was\n",
                   target.c_str());
      return EXIT_OK;
    }
    keldra::KeyStore after;
    if (!parse_key_text(text.view(), target, after, true)) {
      std::fprintf(stderr, "keldra-keys: the server would refuse this text\n");
      if (can_prompt() && ask_yes("Edit it again?"))
        continue;
      return refuse("'" + target + "' is unchanged");
    }
    const KeyChanges changes = compare_keys(change.keys, after);
    std::vector<std::string> lines = describe(changes);
    if (changes.loses_data()) {
      lines.push_back("data encrypted under a removed or changed key can "
                      "never be read again");
      if (!agreed_to(lines, options.yes))
        return EXIT_REFUSED;
    } else {
      for (const std::string &line : lines)
        std::fprintf(stderr, "keldra-keys: %s\n", line.c_str());
    }
    const int status =
        finish_change(change, text.view(), change.current.file_key,
                      change.current.encrypted, options.file.plugin);
    if (status == EXIT_OK)
      std::fprintf(stderr, "keldra-keys: '%s' is changed\n", target.c_str());
    return status;
  }
}

} // namespace keldra_keys
