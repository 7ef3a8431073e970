// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "tests/support/spy_services.h"

#include <cstdarg>

#include "minihost/crypto_services.h"

namespace keldra_test {

namespace {

// Puts recording functions into two host services and leaves the others at their defaults.
// spy_services copies each real record, swaps one function pointer in the copy and returns
// services that point to the copies. Calls then land in oneshot or sha1_parts, which add them to
// the_spy. The copies are static, so the returned pointers outlive the call.
Spy the_spy;
CryptService spy_crypt;
Sha1Service spy_sha1;

int oneshot(int mode, int flags, const unsigned char *src, unsigned int slen,
            unsigned char *dst, unsigned int *dlen, const unsigned char *key,
            unsigned int klen, const unsigned char *iv, unsigned int ivlen) {
  // Key and IV are copied, so they can be compared even after the caller wipes its buffers; src
  // and dst are kept as addresses only.
  OneshotCall call{mode,
                   flags,
                   src,
                   slen,
                   dst,
                   std::vector<unsigned char>(key, key + klen),
                   std::vector<unsigned char>(iv, iv + ivlen),
                   0};
  // A forced result leaves dst and dlen untouched, yet the call is still recorded.
  call.result = the_spy.force_result
                    ? the_spy.forced_result
                    : minihost::crypt_service()->aes_oneshot(
                          mode, flags, src, slen, dst, dlen, key, klen, iv,
                          ivlen);
  the_spy.oneshots.push_back(call);
  return call.result;
}

// Forwards up to four pieces, which is more than the plugin ever passes.
void sha1_parts(unsigned char *digest, ...) {
  Sha1Call call{digest, {}, {}};
  va_list ap;
  va_start(ap, digest);
  // Pieces come as pointer and length pairs up to a null pointer: (p, 3, q, 5, nullptr) gives two.
  for (const void *p = va_arg(ap, const void *); p != nullptr;
       p = va_arg(ap, const void *)) {
    call.pieces.push_back(p);
    call.lengths.push_back(va_arg(ap, size_t));
  }
  va_end(ap);
  const auto &n = call.lengths;
  const auto &p = call.pieces;
  auto *real = minihost::sha1_service();
  switch (p.size()) {
  case 1:
    real->sha1_parts(digest, p[0], n[0], nullptr);
    break;
  case 2:
    real->sha1_parts(digest, p[0], n[0], p[1], n[1], nullptr);
    break;
  case 3:
    real->sha1_parts(digest, p[0], n[0], p[1], n[1], p[2], n[2], nullptr);
    break;
  case 4:
    real->sha1_parts(digest, p[0], n[0], p[1], n[1], p[2], n[2], p[3], n[3],
                     nullptr);
    break;
  default:
    break;
  }
  the_spy.sha1s.push_back(call);
}

} // namespace

Spy &spy() { return the_spy; }

minihost::HostServices spy_services() {
  // This also clears force_result, so a test must set it after this call.
  the_spy = Spy{};
  spy_crypt = *minihost::crypt_service();
  spy_crypt.aes_oneshot = oneshot;
  spy_sha1 = *minihost::sha1_service();
  spy_sha1.sha1_parts = sha1_parts;
  minihost::HostServices services = minihost::default_services();
  services.crypt = &spy_crypt;
  services.sha1 = &spy_sha1;
  return services;
}

} // namespace keldra_test
