// What a host can learn of the keys a plugin serves. The host's interface has
// no way to list keys, so the survey asks the plugin about each id that the
// key file's text names and keeps the ones it serves.
#ifndef KELDRA_MINIHOST_KEY_SURVEY_H
#define KELDRA_MINIHOST_KEY_SURVEY_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/plugin_interface.h"
#include "host/services.h"
#include "minihost/plugin_loader.h"

namespace minihost {

struct ServedKey {
  uint32_t id;
  uint32_t length; // bytes
};

// The ids that start the lines of a key file text, ascending and unique
// (lines that do not start with an id in range are skipped).
std::vector<uint32_t> ids_named_in(std::string_view text);

// The candidates that the plugin serves, with their lengths, ascending. Only
// lengths are asked for: no key bytes leave the plugin.
std::vector<ServedKey> served_keys(const EncryptionInterface &plugin,
                                   const std::vector<uint32_t> &candidates);

// "1-12, 20" for the ids 1 to 12 and 20.
std::string id_ranges(const std::vector<ServedKey> &keys);

// A crypt service for a plugin's load that passes every call on to
// minihost's, and takes the ids named by the text of each one-shot
// decryption: the key file, when the load has the host decrypt it. So a host
// learns what an encrypted key file names without decrypting it again. Keeps
// ids only, never the text. One survey may be alive at a time.
class DecryptedIdsSurvey {
public:
  DecryptedIdsSurvey();
  ~DecryptedIdsSurvey();
  DecryptedIdsSurvey(const DecryptedIdsSurvey &) = delete;
  DecryptedIdsSurvey &operator=(const DecryptedIdsSurvey &) = delete;

  // minihost's services, with this survey's as the crypt service.
  HostServices services();
  // Whether a decryption was seen, and the ids its text names.
  bool seen() const { return seen_; }
  const std::vector<uint32_t> &ids() const { return ids_; }

private:
  static int aes_oneshot(int mode, int flags, const unsigned char *src,
                         unsigned int slen, unsigned char *dst,
                         unsigned int *dlen, const unsigned char *key,
                         unsigned int klen, const unsigned char *iv,
                         unsigned int ivlen);

  CryptService service_;
  bool seen_ = false;
  std::vector<uint32_t> ids_;
};

// The ids a key file names, as a plugin's load just read it: those of the
// text it had the host decrypt, or else of the plain file. Empty when the
// file cannot be read.
std::vector<uint32_t> ids_of_key_file(const std::string &filename,
                                      const DecryptedIdsSurvey &survey);

} // namespace minihost

#endif // KELDRA_MINIHOST_KEY_SURVEY_H
