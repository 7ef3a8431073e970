// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "minihost/roundtrip.h"

#include <cstdlib>
#include <memory>
#include <openssl/crypto.h>

#include "host/services.h"

namespace minihost {

int run_context(const EncryptionInterface &plugin, const unsigned char *key,
                unsigned int klen, const unsigned char *iv, unsigned int ivlen,
                int flags, const std::vector<unsigned char> &input,
                std::vector<unsigned char> &output, uint32_t key_id) {
  // A size of 0 still allocates one byte, because calloc() may return null for an empty request.
  // The context starts zeroed.
  const unsigned int size = plugin.crypt_ctx_size(key_id, 1);
  std::unique_ptr<void, decltype(&free)> ctx(calloc(1, size ? size : 1), free);
  // Leaves 16 bytes beyond the length the plugin reports. The same formula serves decryption,
  // where the input is the sealed data.
  output.assign(plugin.encrypted_length(static_cast<unsigned int>(input.size()),
                                        key_id, 1) +
                    16,
                0);
  int result = plugin.crypt_ctx_init(ctx.get(), key, klen, iv, ivlen, flags,
                                     key_id, 1);
  // Returns without update or finish, and output keeps its full zero-filled size, so its content
  // means nothing after a failure here.
  if (result != 0)
    return result;
  unsigned int first = 0, second = 0;
  result = plugin.crypt_ctx_update(ctx.get(), input.data(),
                                   static_cast<unsigned int>(input.size()),
                                   output.data(), &first);
  // A context is always finished, so that the service can release it.
  const int finished =
      plugin.crypt_ctx_finish(ctx.get(), output.data() + first, &second);
  // Finish wrote right behind the bytes of update, so the two counts add up: 16384 and then 16
  // would leave 16400 bytes.
  output.resize(first + second);
  // The error of update comes first, even if finish failed as well.
  return result != 0 ? result : finished;
}

bool roundtrip_page(const EncryptionInterface &plugin, uint32_t key_id,
                    std::string &report) {
  unsigned char key[32];
  // Goes in as the buffer's capacity and comes back as the key's length, which is then passed on
  // to both runs.
  unsigned int klen = sizeof key;
  if (plugin.get_key(key_id, plugin.get_latest_key_version(key_id), key,
                     &klen) != 0) {
    report = "key " + std::to_string(key_id) + " is not served";
    return false;
  }
  std::vector<unsigned char> page(16384);
  // The first bytes are 7, 138 and 13 (269 cut to eight bits). The pattern repeats only after 256
  // bytes, so shifted or swapped 16-byte blocks within that span show up in the comparison.
  for (size_t i = 0; i < page.size(); ++i)
    page[i] = static_cast<unsigned char>(i * 131 + 7);
  // CBC and CTR take a 16-byte IV, and GCM takes one of any length.
  const unsigned char iv[16] = {0, 1, 2, 3, 4, 5, 6, 7,
                                8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<unsigned char> sealed, opened;
  int result = run_context(plugin, key, klen, iv, sizeof iv,
                           CRYPT_FLAG_ENCRYPT, page, sealed, key_id);
  // Flags of 0, without the encrypt flag, select decryption. It needs the same key and IV, and is
  // skipped when sealing failed.
  if (result == 0)
    result = run_context(plugin, key, klen, iv, sizeof iv, 0, sealed, opened,
                         key_id);
  OPENSSL_cleanse(key, sizeof key);
  // Both tests are needed: if each call succeeds but the page differs, the report reads "FAILED
  // (0)".
  const bool ok = result == 0 && opened == page;
  report = "16384-byte page -> " + std::to_string(sealed.size()) +
           " bytes sealed -> " + (ok ? "decrypted intact" : "FAILED (" +
                                             std::to_string(result) + ")");
  return ok;
}

} // namespace minihost
