// Changing a file that a server depends on: one writer at a time, the new
// bytes written whole beside the old file and put in its place by one
// rename, with the owner, group and mode the server needs.
//
//   keyfile::SafeWrite write;
//   if (!write.begin("keys.enc", error)) ...        // lock, then look
//   ... read write.target() again, under the lock ...
//   write.write(bytes, error);                      // a temporary file
//   ... check write.temporary_path() ...
//   write.commit(keyfile::Existing::replace, error);
//
// The lock: an exclusive flock(2) of the target's folder, held from begin()
// until the SafeWrite goes, so that a read-modify-write is never interleaved
// with another keldra-keys changing a file in that folder. It leaves nothing
// on disk and goes with the process, however it ends.
//
// Temporary files are named ".NAME.keldra-tmp-XXXXXX" beside the target. One
// is removed when the write is not committed, on every path the process
// controls, a fatal signal included; one that a killed writer left is found
// and removed by the next begin() for that target, which holds the lock and
// so knows that no writer is alive to own it.
#ifndef KELDRA_KEYFILE_SAFE_WRITE_H
#define KELDRA_KEYFILE_SAFE_WRITE_H

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyfile {

// What commit() may do with a file already at the target.
enum class Existing { refuse, replace };

// An owner for a new file: a user and optionally a group.
struct Owner {
  uid_t uid;
  gid_t gid; // (gid_t)-1 keeps the group the file was made with
};

// Parses "USER", "USER:GROUP" or numeric ids; false with a message.
bool parse_owner(const std::string &text, Owner &owner, std::string &error);

class SafeWrite {
public:
  SafeWrite() = default;
  ~SafeWrite();
  SafeWrite(const SafeWrite &) = delete;
  SafeWrite &operator=(const SafeWrite &) = delete;

  // Locks the folder of `path` (waiting up to `wait_seconds` for another
  // writer), follows a symbolic link to the file it names, refuses a target
  // that is anything but a regular file or nothing, and removes temporary
  // files that an interrupted writer left for it. False with a message.
  bool begin(const std::string &path, std::string &error,
             unsigned int wait_seconds = 30);

  // The file to change: `path` with its symbolic links followed.
  const std::string &target() const { return target_; }
  // The file at the target when begin() looked, if any.
  const std::optional<struct stat> &existing() const { return existing_; }
  // What begin() had to say besides errors: a waiting writer, a stale
  // temporary file removed.
  const std::vector<std::string> &notices() const { return notices_; }

  // Writes `bytes` whole to a new temporary file beside the target, synced:
  // with the owner, group and mode of the file it will replace, or mode 0600
  // and `owner` (when given) for a new one. False with a message, when the
  // owner cannot be kept among others; nothing is left behind then.
  bool write(std::string_view bytes, std::string &error,
             const std::optional<Owner> &owner = std::nullopt);
  const std::string &temporary_path() const { return temp_; }

  // Puts the temporary file at the target, and syncs the folder. With
  // Existing::refuse, only where no file is, as one step that no other
  // program can come between.
  bool commit(Existing existing, std::string &error);

private:
  void remove_temporary();

  std::string target_, folder_, name_, temp_;
  std::optional<struct stat> existing_;
  std::vector<std::string> notices_;
  int folder_fd_ = -1;   // holds the lock
  int signal_slot_ = -1; // of the temporary file, for a fatal signal
};

// Follows symbolic links from `path` to what they finally name, which may
// not exist yet. False with a message for a loop.
bool follow_links(const std::string &path, std::string &target,
                  std::string &error);

// What kind of thing is at `st`, in words: "a folder", "a character device".
std::string kind_of(const struct stat &st);

} // namespace keyfile

#endif // KELDRA_KEYFILE_SAFE_WRITE_H
