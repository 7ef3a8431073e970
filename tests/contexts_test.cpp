// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The five context operations: what they hand to the crypt service, and a
// round trip through minihost's real service against published vectors.
#include "tests/support/harness.h"

#include <cstring>

#include "minihost/crypto_services.h"
#include "minihost/roundtrip.h"

namespace keldra_test {
namespace {

// A crypt service that records every call and answers with fixed values.
struct Recorded {
  std::string op;
  std::vector<uintptr_t> args;
};
// Global because the service record holds plain function pointers, which cannot carry a fixture's
// state.
std::vector<Recorded> calls;
int status_to_return = 0;

// Pointers and numbers become one type, so a whole argument list compares as one vector. A
// negative int is sign-extended the same way on the recorded and the expected side. A literal 0
// would fit both overloads and not compile, so expectations list literals bare.
uintptr_t u(const void *p) { return reinterpret_cast<uintptr_t>(p); }
uintptr_t u(long long v) { return static_cast<uintptr_t>(v); }

// Keeps addresses and never reads through them, so a test proves that the very same buffers were
// handed on, not copies with equal bytes.
int rec_init(void *ctx, int mode, int flags, const unsigned char *key,
             unsigned int klen, const unsigned char *iv, unsigned int ivlen) {
  calls.push_back({"init", {u(ctx), u(mode), u(flags), u(key), u(klen), u(iv),
                            u(ivlen)}});
  return status_to_return;
}
int rec_update(void *ctx, const unsigned char *src, unsigned int slen,
               unsigned char *dst, unsigned int *dlen) {
  calls.push_back({"update", {u(ctx), u(src), u(slen), u(dst), u(dlen)}});
  return status_to_return;
}
int rec_finish(void *ctx, unsigned char *dst, unsigned int *dlen) {
  calls.push_back({"finish", {u(ctx), u(dst), u(dlen)}});
  return status_to_return;
}
// Leaves an entry in the log, so a context operation that took this route would upset the tests
// that count calls.
int rec_oneshot(int, int, const unsigned char *, unsigned int, unsigned char *,
                unsigned int *, const unsigned char *, unsigned int,
                const unsigned char *, unsigned int) {
  calls.push_back({"oneshot", {}});
  return -1;
}
// The answer depends on the length, so 37 must come back as 4037. That shows both that the length
// arrived and that the result was returned.
unsigned int rec_output_size(int mode, unsigned int slen) {
  calls.push_back({"output_size", {u(mode), u(slen)}});
  return 4000 + slen;
}
unsigned int rec_context_size(int mode) {
  calls.push_back({"context_size", {u(mode)}});
  return 777;
}
CryptService recording = {rec_init,        rec_update,     rec_finish,
                          rec_oneshot,     rec_output_size, rec_context_size};

// Runs the plugin against the recorder instead of real cryptography, so the tests see exactly
// which arguments and results pass through.
class ContextForwarding : public PluginTest {
protected:
  // Replaces only the crypt service and keeps the other defaults. The log and the status are
  // globals that outlive a test, so they are reset here.
  minihost::HostServices services() override {
    calls.clear();
    status_to_return = 0;
    auto s = minihost::default_services();
    s.crypt = &recording;
    return s;
  }
  // A failed ASSERT leaves only this helper; the calling test carries on.
  void choose(const char *algorithm) {
    std::string error;
    ASSERT_TRUE(loaded->set("encryption_algorithm", algorithm, error));
  }
  // The reports are checked first, so nothing the base teardown does can affect what is seen.
  void TearDown() override {
    EXPECT_TRUE(minihost::reports().empty()) << "contexts report nothing";
    PluginTest::TearDown();
  }

  // Left uninitialised, since the recorder uses only their addresses.
  unsigned char ctx[64], key[32], iv[16], src[8], dst[64];
  unsigned int dlen = 0;
};

TEST_F(ContextForwarding, InitModeCodeByAlgorithmAndFlags) {
  struct Case {
    const char *algorithm;
    int flags;
    int mode;
  };
  // aes_cbc gives mode 1 whatever the flags. aes_ctr gives 2 when the bit of value 2 is set and 3
  // otherwise: flags 3 is 1 + 2 and gives 2, flags 1 gives 3, and -1 has every bit set and gives
  // 2.
  const Case cases[] = {{"aes_cbc", 0, 1}, {"aes_cbc", 2, 1},
                        {"aes_cbc", -1, 1}, {"aes_ctr", 0, 3},
                        {"aes_ctr", 1, 3},  {"aes_ctr", 2, 2},
                        {"aes_ctr", 3, 2},  {"aes_ctr", -1, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.algorithm << " flags " << c.flags);
    choose(c.algorithm);
    calls.clear();
    EXPECT_EQ(plugin().crypt_ctx_init(ctx, key, 32, iv, 16, c.flags, 1, 1), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "init");
    // The flags arrive unchanged beside the mode derived from them, while the key id and version
    // are dropped.
    EXPECT_EQ(calls[0].args,
              (std::vector<uintptr_t>{u(ctx), u(c.mode), u(c.flags), u(key),
                                      32, u(iv), 16}));
  }
}

// The size calls receive no flags, so under aes_ctr they name mode 3 even if a later init would
// choose 2.
TEST_F(ContextForwarding, SizesNameOneModeWhateverTheKey) {
  for (const auto &[algorithm, mode] :
       {std::pair{"aes_cbc", 1}, std::pair{"aes_ctr", 3}}) {
    SCOPED_TRACE(algorithm);
    choose(algorithm);
    for (unsigned int id : {1u, 0u, 12345u}) {
      calls.clear();
      EXPECT_EQ(plugin().crypt_ctx_size(id, 7), 777u);
      EXPECT_EQ(plugin().encrypted_length(37, id, 2), 4037u);
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].op, "context_size");
      EXPECT_EQ(calls[0].args, (std::vector<uintptr_t>{u(mode)}));
      EXPECT_EQ(calls[1].op, "output_size");
      EXPECT_EQ(calls[1].args, (std::vector<uintptr_t>{u(mode), 37}));
    }
  }
}

TEST_F(ContextForwarding, InitIgnoresTheKeyId) {
  choose("aes_ctr");
  for (unsigned int id : {0u, 1u, 99u}) {
    calls.clear();
    // Lengths 16 and 12 differ from the 32 and 16 used above, which shows they are passed on and
    // not fixed.
    plugin().crypt_ctx_init(ctx, key, 16, iv, 12, 0, id, 5);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args,
              (std::vector<uintptr_t>{u(ctx), 3, 0, u(key), 16, u(iv), 12}));
  }
}

TEST_F(ContextForwarding, UpdateAndFinishPassEverythingOn) {
  for (const char *algorithm : {"aes_cbc", "aes_ctr"}) {
    choose(algorithm);
    calls.clear();
    plugin().crypt_ctx_update(ctx, src, 8, dst, &dlen);
    plugin().crypt_ctx_finish(ctx, dst, &dlen);
    ASSERT_EQ(calls.size(), 2u);
    // The address of dlen is handed on, so the service writes the length straight into the
    // caller's variable.
    EXPECT_EQ(calls[0].args,
              (std::vector<uintptr_t>{u(ctx), u(src), 8, u(dst), u(&dlen)}));
    EXPECT_EQ(calls[1].args,
              (std::vector<uintptr_t>{u(ctx), u(dst), u(&dlen)}));
  }
}

TEST_F(ContextForwarding, ResultsComeBackUnchanged) {
  // Positive, negative and the largest int: no status may be mapped to another or cut down to
  // success and failure.
  for (int status : {0, 1, -1, -101, 2147483647}) {
    status_to_return = status;
    EXPECT_EQ(plugin().crypt_ctx_init(ctx, key, 32, iv, 16, 0, 1, 1), status);
    EXPECT_EQ(plugin().crypt_ctx_update(ctx, src, 8, dst, &dlen), status);
    EXPECT_EQ(plugin().crypt_ctx_finish(ctx, dst, &dlen), status);
  }
}

TEST_F(ContextForwarding, AlgorithmIsReadAtEveryCall) {
  // Record 2 is encryption_algorithm. Writing its variable directly allows values that have no
  // name in the setting's list.
  auto *setting = static_cast<EnumSetting *>(loaded->setting_records()[2]);
  // Any value but 0 must act as aes_ctr. The low 32 bits of 1 << 40 are all zero, so a read
  // narrowed to 32 bits would see 0 and give mode 1.
  for (unsigned long value : {0ul, 1ul, 0ul, 7ul, 1ul << 40}) {
    *setting->variable = value;
    calls.clear();
    plugin().crypt_ctx_size(1, 1);
    EXPECT_EQ(calls.at(0).args[0], value == 0 ? 1u : 3u) << value;
  }
}

// Through minihost's real crypt service.
const auto NIST_KEY = decode_hex(
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// 64 bytes, four whole AES blocks, so CBC can run on it without padding.
const auto NIST_PLAIN = decode_hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

class ContextRoundTrip : public PluginTest {
protected:
  // The base class goes first because loading needs its fixture. If the load fails here, the test
  // body is not run.
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_EQ(load_text("1;" + hex_digits(64) + "\n"), 0);
  }
  std::vector<unsigned char> run_through(const char *algorithm,
                                         const std::vector<unsigned char> &key,
                                         const std::vector<unsigned char> &iv,
                                         int flags,
                                         const std::vector<unsigned char> &in) {
    std::string error;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(loaded->set("encryption_algorithm", algorithm, error));
    std::vector<unsigned char> out;
    EXPECT_EQ(minihost::run_context(plugin(), key.data(),
                                    static_cast<unsigned int>(key.size()),
                                    iv.data(),
                                    static_cast<unsigned int>(iv.size()), flags,
                                    in, out),
              0);
    return out;
  }
};

TEST_F(ContextRoundTrip, CbcMatchesTheNistVector) {
  const auto iv = decode_hex("000102030405060708090a0b0c0d0e0f");
  const auto expected = decode_hex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  // Padding would add a 16-byte block to the 64 bytes, and the output could not equal the vector.
  const int nopad = CRYPT_FLAG_NOPAD;
  EXPECT_EQ(run_through("aes_cbc", NIST_KEY, iv, CRYPT_FLAG_ENCRYPT | nopad,
                        NIST_PLAIN),
            expected);
  EXPECT_EQ(run_through("aes_cbc", NIST_KEY, iv, nopad, expected), NIST_PLAIN);
}

TEST_F(ContextRoundTrip, CtrMatchesTheNistVector) {
  const auto iv = decode_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto expected = decode_hex(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  // Here the no-padding flag also chooses the cipher mode: without it, aes_ctr means GCM, whose
  // output carries a tag.
  EXPECT_EQ(run_through("aes_ctr", NIST_KEY, iv,
                        CRYPT_FLAG_ENCRYPT | CRYPT_FLAG_NOPAD, NIST_PLAIN),
            expected);
  EXPECT_EQ(run_through("aes_ctr", NIST_KEY, iv, CRYPT_FLAG_NOPAD, expected),
            NIST_PLAIN);
}

TEST_F(ContextRoundTrip, GcmMatchesThePublishedVectorAndChecksItsTag) {
  const std::vector<unsigned char> key(32, 0), iv(12, 0), plain(16, 0);
  // 16 bytes of ciphertext, then the 16-byte tag.
  const auto sealed = decode_hex("cea7403d4d606b6e074ec5d3baf39d18"
                                 "d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(run_through("aes_ctr", key, iv, CRYPT_FLAG_ENCRYPT, plain), sealed);
  EXPECT_EQ(run_through("aes_ctr", key, iv, 0, sealed), plain);

  auto tampered = sealed;
  // The last byte belongs to the tag, so the ciphertext is intact and only the tag check can make
  // the call fail.
  tampered.back() ^= 1;
  std::vector<unsigned char> out;
  EXPECT_NE(minihost::run_context(plugin(), key.data(), 32, iv.data(), 12, 0,
                                  tampered, out),
            0);
}

TEST_F(ContextRoundTrip, PageWithAServedKeyUnderBothAlgorithms) {
  for (const char *algorithm : {"aes_cbc", "aes_ctr"}) {
    std::string error, report;
    ASSERT_TRUE(loaded->set("encryption_algorithm", algorithm, error));
    // Id 1 is the key loaded in SetUp.
    EXPECT_TRUE(minihost::roundtrip_page(plugin(), 1, report)) << report;
  }
}

} // namespace
} // namespace keldra_test
