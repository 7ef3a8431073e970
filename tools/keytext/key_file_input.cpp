// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tools/keytext/key_file_input.h"

#include <unistd.h>

#include "core/text_block.h"
#include "safefile/whole_file.h"
#include "tools/text/shown_names.h"

namespace keldra_keys {

// Reads the whole of an input key file into the caller's buffer, turning each failure into an
// outcome with a message. The clash over standard input is checked before any reading, so a
// refused command has consumed nothing from the stream.
Outcome read_key_file_input(const std::string &in,
                            const FileKeySource &filekey,
                            keldra::SecretString &bytes) {
  const int fd = descriptor_named(in);
  if (fd == STDIN_FILENO && filekey.reads_standard_input())
    return Outcome::misused(
        "--in " + in + " and the file key both name standard input, which "
        "can give only one of them; give the file key another way "
        "(--filekey-file FILE, or --filekey-fd 3 with 3< FILE)");
  safefile::Error error;
  // Both ways share the same size limit; a negative descriptor means the name is an ordinary path.
  const bool read =
      fd >= 0 ? safefile::read_whole_fd(fd, shown_path(in), bytes, error,
                                        keldra::MAX_KEY_FILE_SIZE)
              : safefile::read_whole_file(in, bytes, error,
                                          keldra::MAX_KEY_FILE_SIZE);
  // A missing file is flagged apart from other read failures, so the two can end differently.
  if (!read)
    return Outcome::refused_as(error.fault == safefile::Fault::missing,
                               error.message + "; nothing was written");
  if (bytes.view().empty())
    return Outcome::refused(shown_path(in) + " is empty: there is no key "
                            "file in it; nothing was written");
  return Outcome::done();
}

} // namespace keldra_keys
