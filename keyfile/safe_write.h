// Writing a file whole or not at all: the bytes go to a temporary file in the
// same folder, created with mode 0600, synced, and renamed over the target
// only when the caller commits. A crash, a full disk or a failed check leaves
// the old file as it was.
#ifndef KELDRA_KEYFILE_SAFE_WRITE_H
#define KELDRA_KEYFILE_SAFE_WRITE_H

#include <string>
#include <string_view>

namespace keyfile {

class SafeFile {
public:
  explicit SafeFile(std::string target);
  // Removes the temporary file unless it was committed.
  ~SafeFile();
  SafeFile(const SafeFile &) = delete;
  SafeFile &operator=(const SafeFile &) = delete;

  // Writes and syncs `bytes` into the temporary file; false with a message.
  bool write(std::string_view bytes, std::string &error);
  // Where the written bytes are, for a check before committing.
  const std::string &temporary_path() const { return temp_; }
  // Renames the temporary file over the target and syncs the folder.
  bool commit(std::string &error);

private:
  std::string target_;
  std::string temp_;
  bool committed_ = false;
};

// True when `path` exists (as anything).
bool exists(const std::string &path);

} // namespace keyfile

#endif // KELDRA_KEYFILE_SAFE_WRITE_H
