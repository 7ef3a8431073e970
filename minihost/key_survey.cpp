/*
 * Finds out which keys a plugin serves by collecting the ids a key file's text names and asking
 * the plugin about each. The ids come from a decryption watched by DecryptedIdsSurvey during the
 * plugin's load, or else from the plain file, and ids_of_key_file() chooses between them. Its
 * result feeds served_keys(), whose result id_ranges() can print. The survey must therefore exist
 * before the load and be asked after it.
 */
#include "minihost/key_survey.h"

#include <algorithm>
#include <cstdlib>

#include "minihost/container.h"
#include "minihost/crypto_services.h"

namespace minihost {

namespace {
// The key file's own character classes: ASCII only, whatever the locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
} // namespace

// Takes leading digits after optional blanks and ignores the rest of the line: " 12;x", "7" and
// "12" on three lines give 7 and 12.
std::vector<uint32_t> ids_named_in(std::string_view text) {
  std::vector<uint32_t> ids;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    size_t p = pos;
    while (p < end && is_space(text[p]))
      ++p;
    uint64_t id = 0;
    bool digits = false;
    // Stops at the first value above the 32-bit range, so the 64-bit sum cannot overflow however
    // many digits follow. 4294967296 is read in full and then refused below, not cut down to a
    // smaller id.
    while (p < end && is_digit(text[p]) && id <= 0xFFFFFFFFu) {
      id = id * 10 + static_cast<uint64_t>(text[p] - '0');
      digits = true;
      ++p;
    }
    if (digits && id >= 1 && id <= 0xFFFFFFFFu)
      ids.push_back(static_cast<uint32_t>(id));
    pos = end + 1;
  }
  // Key files are mostly written in order.
  if (!std::is_sorted(ids.begin(), ids.end()))
    std::sort(ids.begin(), ids.end());
  // unique() drops neighbouring duplicates alone, hence the sort before it.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Keeps the order of the candidates, so the result is ascending if they are.
std::vector<ServedKey> served_keys(const EncryptionInterface &plugin,
                                   const std::vector<uint32_t> &candidates) {
  std::vector<ServedKey> served;
  for (uint32_t id : candidates) {
    unsigned int length = 0;
    // Every key has the one version 1, and a capacity of 0 asks for the
    // length alone.
    if (plugin.get_key(id, 1, nullptr, &length) == 100)
      served.push_back({id, length});
  }
  return served;
}

// Needs ascending ids, since a run grows only while the next id is one higher: 1, 2, 3 and 20 give
// "1-3, 20".
std::string id_ranges(const std::vector<ServedKey> &keys) {
  std::string out;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i;
    while (j + 1 < keys.size() && keys[j + 1].id == keys[j].id + 1)
      ++j;
    if (!out.empty())
      out += ", ";
    out += std::to_string(keys[i].id);
    if (j > i)
      out += "-" + std::to_string(keys[j].id);
    i = j + 1;
  }
  return out;
}

namespace {
// The service's entries are plain function pointers without a context argument, so the static
// aes_oneshot() reaches its object through this.
DecryptedIdsSurvey *active_survey = nullptr;
} // namespace

// Works on a copy of the service record, so the shared one keeps its own one-shot entry.
DecryptedIdsSurvey::DecryptedIdsSurvey() : service_(*crypt_service()) {
  if (active_survey != nullptr)
    std::abort(); // the service's entries find their survey through this
  active_survey = this;
  service_.aes_oneshot = &DecryptedIdsSurvey::aes_oneshot;
}

DecryptedIdsSurvey::~DecryptedIdsSurvey() { active_survey = nullptr; }

// The result points into this object, which must outlive its use.
HostServices DecryptedIdsSurvey::services() {
  HostServices all = default_services();
  all.crypt = &service_;
  return all;
}

int DecryptedIdsSurvey::aes_oneshot(int mode, int flags,
                                    const unsigned char *src, unsigned int slen,
                                    unsigned char *dst, unsigned int *dlen,
                                    const unsigned char *key, unsigned int klen,
                                    const unsigned char *iv,
                                    unsigned int ivlen) {
  // Calls the shared record, as service_ would lead back here.
  const int result = crypt_service()->aes_oneshot(mode, flags, src, slen, dst,
                                                  dlen, key, klen, iv, ivlen);
  if (result == CRYPT_OK && (flags & CRYPT_FLAG_ENCRYPT) == 0) {
    // A plugin reads the text up to its first NUL.
    const std::string_view text(reinterpret_cast<const char *>(dst), *dlen);
    // A later decryption replaces the ids of an earlier one.
    active_survey->ids_ = ids_named_in(text.substr(0, text.find('\0')));
    active_survey->seen_ = true;
  }
  return result;
}

std::vector<uint32_t> ids_of_key_file(const std::string &filename,
                                      const DecryptedIdsSurvey &survey) {
  // A decryption that named no ids still counts: the file itself would then be ciphertext.
  if (survey.seen())
    return survey.ids();
  std::string error;
  SecretString bytes;
  if (!read_whole_file(filename, bytes.value(), error))
    return {};
  const std::string_view text = bytes.value();
  return ids_named_in(text.substr(0, text.find('\0')));
}

} // namespace minihost
