// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "bench/bench_files.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include "keyfile/container.h"

namespace bench {

namespace {

// Builds a repeatable key: the same id gives the same digits, and a shorter key is a prefix of a
// longer one. Each round mixes x and takes its top four bits as a digit. The + 1 matters for id 0,
// which store_text passes: a zero x would stay zero through every round.
std::string hex_key(uint32_t id, size_t digits_count = 64) {
  static const char digits[] = "0123456789abcdef";
  std::string s(digits_count, '0');
  uint64_t x = id * 0x9E3779B97F4A7C15ull + 1;
  for (char &c : s) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    c = digits[x >> 60];
  }
  return s;
}

// The scratch folder, removed with what it holds when the program ends.
class ScratchDir {
public:
  ScratchDir() {
    const char *tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in place, so
    // path_ then holds the real name.
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldra-bench-XXXXXX";
    if (mkdtemp(&path_[0]) == nullptr)
      std::abort();
  }
  ~ScratchDir() {
    // FTW_DEPTH visits a folder after its contents, so remove() finds it empty; FTW_PHYS keeps the
    // walk from following symbolic links.
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, FTW *) { return remove(p); },
        8, FTW_DEPTH | FTW_PHYS);
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// The folder is made on the first call and shared by all later ones.
const std::string &scratch_dir() {
  static const ScratchDir dir;
  return dir.path();
}

} // namespace

std::vector<uint32_t> ids_filling(size_t size) {
  std::vector<uint32_t> ids;
  size_t used = 0;
  for (uint32_t id = 1;; ++id) {
    // 66 is the ";", 64 digits and the newline. For a size of 1024, ids 1 to 9 take 67 bytes each
    // and 10 to 15 take 68, 1011 in all; id 16 would pass the limit.
    const size_t line = std::to_string(id).size() + 66;
    if (used + line > size)
      break;
    used += line;
    ids.push_back(id);
  }
  return ids;
}

std::string key_file_text(const std::vector<uint32_t> &ids, size_t size) {
  size_t natural = 0;
  for (uint32_t id : ids)
    natural += std::to_string(id).size() + 66;
  // Text already longer than size gets no padding. Otherwise the first lines take up to four zeros
  // each: 13 spare bytes become 4, 4, 4 and 1.
  size_t padding = size > natural ? size - natural : 0;
  std::string text;
  text.reserve(size);
  for (uint32_t id : ids) {
    // Leading zeros are part of the format and keep every line a key line.
    const size_t zeros = padding < 4 ? padding : 4;
    padding -= zeros;
    text.append(zeros, '0');
    text += std::to_string(id) + ";" + hex_key(id) + "\n";
  }
  return text;
}

std::string key_lines(const std::vector<uint32_t> &ids, size_t digits) {
  std::string text;
  for (uint32_t id : ids)
    text += std::to_string(id) + ";" + hex_key(id, digits) + "\n";
  return text;
}

std::string seal(const std::string &text) {
  static const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  return keyfile::seal_container(text, FILE_KEY, salt);
}

// A second write under the same name replaces the first file.
std::string write_scratch(const std::string &name, const std::string &bytes) {
  const std::string path = scratch_dir() + "/" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr ||
      std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
    std::abort();
  std::fclose(f);
  return path;
}

std::string store_text(uint32_t count) {
  std::string text;
  // The key is made from the index, not the id: i = 1 gives id 3 with the digits of hex_key(1,
  // 48).
  for (uint32_t i = 0; i < count; ++i)
    text += std::to_string(2 * i + 1) + ";" + hex_key(i, 48) + "\n";
  return text;
}

} // namespace bench
