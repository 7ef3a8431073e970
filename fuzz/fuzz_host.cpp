// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "fuzz/fuzz_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "core/parser.h"
#include "keyfile/container.h"
#include "fuzz/oracle.h"
#include "minihost/error_log.h"
#include "minihost/plugin_loader.h"

namespace fuzz_host {

namespace {

// keldra.so beside the fuzz target, as a fuzzing service lays them out, or
// else the one of the build tree.
std::string plugin_path() {
  char self[4096];
  // readlink adds no NUL, so one byte of the buffer is kept back for the terminator set below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string beside(self);
    // Swaps the program's own name for the library's: /out/fuzz_key_file gives /out/keldra.so.
    beside = beside.substr(0, beside.rfind('/')) + "/keldra.so";
    if (access(beside.c_str(), R_OK) == 0)
      return beside;
  }
  return KELDRA_PLUGIN_PATH;
}

minihost::Plugin &plugin() {
  // Loaded on the first call and kept, so every later input reuses the same library.
  static const auto loaded = minihost::Plugin::load_or_exit(plugin_path());
  return *loaded;
}

const std::string &scratch_dir() {
  static const std::string dir = [] {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/keldra-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, so the pattern then holds the name of the directory
    // it made.
    if (mkdtemp(&pattern[0]) == nullptr)
      std::abort();
    return pattern;
  }();
  return dir;
}

using fuzz_oracle::check;

} // namespace

std::string write_scratch(const std::string &name, const uint8_t *data,
                          size_t size) {
  const std::string path = scratch_dir() + "/" + name;
  // Truncating matters because each input reuses the same name: a shorter one must not keep the
  // tail of the one before.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
    std::abort();
  close(fd);
  return path;
}

std::string write_scratch(const std::string &name, const std::string &bytes) {
  return write_scratch(name, reinterpret_cast<const uint8_t *>(bytes.data()),
                       bytes.size());
}

std::string seal(const std::string &text) {
  static const unsigned char salt[8] = {0x6b, 0x65, 0x6c, 0x64,
                                        0x72, 0x61, 0x21, 0x00};
  return keyfile::seal_container(text, FILE_KEY, salt);
}

int load_and_check(const std::string &filename, const std::string &filekey,
                   const std::string &text) {
  minihost::Plugin &p = plugin();
  std::string error;
  p.set("filename", filename, error);
  p.set("filekey", filekey, error);
  // Cleared after the settings are written and before init, so the counts below cover this load
  // alone.
  minihost::clear_reports();

  const int result = p.init();
  const auto reports = minihost::reports();
  const EncryptionInterface &keys = p.encryption();
  check(result == 0 || result == 1, "init returns 0 or 1");
  if (result == 0) {
    check(reports.empty(), "a successful load reports nothing");
    check(keys.get_latest_key_version(1) == 1, "key 1 is served");
    // The plugin serves exactly the keys that the core's parser reads from
    // the same text, byte for byte.
    keldra::KeyStore store;
    // The text is already plain, so the file key is empty; the file name serves only for reports.
    keldra::Parser parser(filename.c_str(), "");
    check(!parser.parse_text(&store, text.data(), text.size()),
          "the core accepts the text the plugin accepted");
    size_t asked = 0;
    for (const keldra::keyentry &entry : store) {
      // Bounds the time spent on one input: a text at the size limit can hold over twenty thousand
      // keys.
      if (++asked > 4096)
        break;
      unsigned char key[32];
      // Goes in as the buffer's capacity and comes back as the key's length, 32 becoming 16 for a
      // 16-byte key. The call must therefore stand first in the && chain.
      unsigned int length = sizeof key;
      check(keys.get_key(entry.id, 1, key, &length) == 0 &&
                length == entry.length &&
                memcmp(key, entry.key, length) == 0,
            "every key the text holds is served as the text has it");
    }
  } else {
    check(reports.size() == 1, "a failed load reports exactly once");
  }
  // Runs after a failed load too, since keys stored before the error would otherwise remain for
  // the next input.
  check(p.deinit() == 0, "deinit returns 0");
  check(keys.get_latest_key_version(1) == 0xFFFFFFFFu, "deinit empties");
  return result;
}

} // namespace fuzz_host
