// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// minihost's own services: the SHA-1 and crypt services that stand in for the
// host's, checked against published vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "minihost/crypto_services.h"
#include "minihost/plugin_loader.h"
#include "tests/support/harness.h"

namespace keldra_test {
namespace {

// The buffer is both the input and the place for the digest, so the service has to take in its
// input before it writes any result. Clearing or filling the digest first would change the message
// being hashed.
TEST(Sha1Service, KnownAnswersWithTheDigestBufferAsFirstPiece) {
  struct Case {
    const char *input;
    const char *digest;
  };
  for (const Case c : {Case{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                       Case{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}}) {
    SCOPED_TRACE(c.input);
    unsigned char buffer[20] = {};
    // strlen leaves out the terminator, which is no part of the hashed message.
    memcpy(buffer, c.input, strlen(c.input));
    minihost::sha1_service()->sha1_parts(buffer, buffer, strlen(c.input),
                                         nullptr);
    EXPECT_EQ(encode_hex(buffer, 20), c.digest);
  }
}

// Pieces are passed as pairs of pointer and length, ended by a null pointer. The empty piece
// between "a" and "bc" must add nothing and must not end the list.
TEST(Sha1Service, PiecesAreHashedAsOneMessage) {
  unsigned char whole[20], parts[20];
  // The lengths are spelled as size_t because variadic arguments are not converted to the type the
  // callee reads. A plain 3 would be passed as an int.
  minihost::sha1_service()->sha1_parts(whole, "abc", size_t{3}, nullptr);
  minihost::sha1_service()->sha1_parts(parts, "a", size_t{1}, "", size_t{0},
                                       "bc", size_t{2}, nullptr);
  EXPECT_EQ(encode_hex(parts, 20), encode_hex(whole, 20));
}

// A 32-byte key, which selects AES-256, and below it a text of 64 bytes, exactly four blocks.
const auto NIST_KEY = decode_hex(
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const auto NIST_PLAIN = decode_hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// Without padding the input must be a whole number of blocks, and the output has the same length:
// 64 bytes in, 64 out. The buffer has one block to spare.
TEST(CryptService, OneshotMatchesTheCbcVector) {
  const auto iv = decode_hex("000102030405060708090a0b0c0d0e0f");
  std::vector<unsigned char> out(NIST_PLAIN.size() + 16);
  unsigned int length = 0;
  ASSERT_EQ(minihost::crypt_service()->aes_oneshot(
                CRYPT_MODE_CBC, CRYPT_FLAG_ENCRYPT | CRYPT_FLAG_NOPAD,
                NIST_PLAIN.data(), 64, out.data(), &length, NIST_KEY.data(), 32,
                iv.data(), 16),
            0);
  EXPECT_EQ(encode_hex(out.data(), length),
            "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
}

// Seals the text with padding, opens it again, then asks for failure on altered input.
TEST(CryptService, OneshotDecryptionChecksPaddingAndKeyLength) {
  const auto iv = decode_hex("000102030405060708090a0b0c0d0e0f");
  std::vector<unsigned char> sealed(96), opened(96 + 16);
  unsigned int sealed_length = 0, opened_length = 0;
  auto *crypt = minihost::crypt_service();
  ASSERT_EQ(crypt->aes_oneshot(CRYPT_MODE_CBC, CRYPT_FLAG_ENCRYPT,
                               NIST_PLAIN.data(), 64, sealed.data(),
                               &sealed_length, NIST_KEY.data(), 32, iv.data(),
                               16),
            0);
  // PKCS#7 padding is added even to whole blocks, so 64 bytes become 64 + 16 = 80.
  EXPECT_EQ(sealed_length, 80u);
  ASSERT_EQ(crypt->aes_oneshot(CRYPT_MODE_CBC, 0, sealed.data(), sealed_length,
                               opened.data(), &opened_length, NIST_KEY.data(),
                               32, iv.data(), 16),
            0);
  EXPECT_EQ(std::vector<unsigned char>(opened.begin(),
                                       opened.begin() + opened_length),
            NIST_PLAIN);
  // Changing one byte of the last encrypted block garbles that whole block when it is decrypted,
  // and here it holds nothing but sixteen padding bytes of value 0x10. Key, IV and text are fixed,
  // so the outcome is the same on each run.
  sealed[sealed_length - 1] ^= 0x55; // spoils the padding
  EXPECT_NE(crypt->aes_oneshot(CRYPT_MODE_CBC, 0, sealed.data(), sealed_length,
                               opened.data(), &opened_length, NIST_KEY.data(),
                               32, iv.data(), 16),
            0);
  // Padded ciphertext has at least one block, so a length of 0 cannot be valid.
  EXPECT_NE(crypt->aes_oneshot(CRYPT_MODE_CBC, 0, sealed.data(), 0,
                               opened.data(), &opened_length, NIST_KEY.data(),
                               32, iv.data(), 16),
            0);
  EXPECT_NE(crypt->aes_oneshot(CRYPT_MODE_CBC, 0, sealed.data(), 80,
                               opened.data(), &opened_length, NIST_KEY.data(),
                               20, iv.data(), 16),
            0);
}

// A host sizes its buffers by aes_output_size: whatever a context writes for
// a length, padding or tag included, must fit in what it said.
TEST(CryptService, OutputSizeCoversWhatAContextWrites) {
  auto *crypt = minihost::crypt_service();
  const auto iv = decode_hex("000102030405060708090a0b0c0d0e0f");
  for (int mode : {CRYPT_MODE_CBC, CRYPT_MODE_CTR, CRYPT_MODE_GCM}) {
    // The lengths lie on and around the block boundaries at 16 and 32, where rounding mistakes
    // show, with the empty message and a long one added. For length 0 the input vector is empty
    // and its data() may be null.
    for (unsigned int length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 48u, 4096u}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", " +
                   std::to_string(length) + " bytes");
      // The caller provides the memory for a context, and its size is asked for per mode.
      std::vector<unsigned char> ctx(crypt->aes_context_size(mode));
      const std::vector<unsigned char> input(length, 0x5a);
      // The 64 spare bytes leave room for output beyond the stated size, so that an excess is
      // caught by the comparison below instead of running off the vector.
      std::vector<unsigned char> out(length + 64);
      unsigned int first = 0, last = 0;
      ASSERT_EQ(crypt->aes_context_init(ctx.data(), mode, CRYPT_FLAG_ENCRYPT,
                                        NIST_KEY.data(), 32, iv.data(), 16),
                0);
      ASSERT_EQ(crypt->aes_context_update(ctx.data(), input.data(), length,
                                          out.data(), &first),
                0);
      // The final part goes right behind what the update wrote, so the two lengths add up to the
      // whole output.
      ASSERT_EQ(crypt->aes_context_finish(ctx.data(), out.data() + first,
                                          &last),
                0);
      EXPECT_LE(first + last, crypt->aes_output_size(mode, length));
      // Padding fills up to the next block and adds a full one at a boundary: 0 and 15 bytes give
      // 16, while 16 and 17 give 32.
      if (mode == CRYPT_MODE_CBC) {
        EXPECT_EQ(first + last, (length / 16 + 1) * 16) << "PKCS#7";
      }
    }
  }
}

} // namespace
} // namespace keldra_test
