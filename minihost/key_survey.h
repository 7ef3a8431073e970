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

} // namespace minihost

#endif // KELDRA_MINIHOST_KEY_SURVEY_H
