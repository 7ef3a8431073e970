// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Encrypted key files made by the openssl command, loaded through the plugin.
#include "tests/support/harness.h"
#include "tests/support/spy_services.h"

#include "minihost/crypto_services.h"

#include <cstring>


namespace keldra_test {
namespace {

// Seals key text with openssl, or writes container bytes by hand, then loads the file through the
// plugin. Results are checked from both sides: the return value, reports and keys found, and the
// digest and decryption calls that the spy host services recorded. A test that loads more than
// once calls restart() before each load, so reports and recorded calls are counted per load.
const std::string KEY1 = "1;" + hex_digits(64, 5) + "\n";

class EncryptedKeyFile : public PluginTest {
protected:
  minihost::HostServices services() override { return spy_services(); }

  // Encrypts `text` with openssl under `phrase`; the container's path.
  std::string container_of(const std::string &text, const std::string &phrase,
                           const std::string &salt = "") {
    const std::string plain = dir.write("plain.txt", text);
    const std::string out = dir.path() + "/keys.enc";
    openssl_encrypt(plain, out, phrase, salt);
    return out;
  }
  // A key file of about `size` bytes: key 1, then numbered keys.
  static std::string text_of_size(size_t size) {
    std::string text = KEY1;
    // Ids run from 2 to 9001, so key 1 stays the one written first. For size 70 the 67 bytes of
    // key 1 leave no room for another line, since 67 + 68 is over 70, and the tail is three #
    // signs.
    for (uint32_t id = 2; text.size() + 68 <= size; ++id)
      text += std::to_string(id % 9000 + 2) + ";" + hex_digits(64, id) + "\n";
    text.append(size - text.size(), '#');
    return text;
  }
};

TEST_F(EncryptedKeyFile, LoadsAcrossPassPhrasesAndSizes) {
  const std::string long_phrase = hex_digits(256, 9);
  struct Case {
    std::string phrase;
    size_t size;
  };
  const Case cases[] = {{"", 70},          {"secret", 70},
                        {"secret", 1000},  {long_phrase, 65536},
                        {"p", 300001},     {"secret", 1048576 - 32}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.phrase.size() << "-byte phrase, "
                                    << c.size << " bytes");
    restart();
    const std::string text = text_of_size(c.size);
    const std::string path = container_of(text, c.phrase);
    const std::string pass_file = dir.write("pass", c.phrase + "\n");
    std::vector<std::string> filekeys = {c.phrase};
    // A file-key file of line ends alone is refused, so an empty phrase is
    // given inline only.
    if (!c.phrase.empty())
      filekeys.push_back("FILE:" + pass_file);
    for (const std::string &filekey : filekeys) {
      restart();
      ASSERT_EQ(init_with(path, filekey), 0) << filekey;
      EXPECT_TRUE(minihost::reports().empty());
      EXPECT_EQ(key_bytes(1), decode_hex(hex_digits(64, 5)));
      ASSERT_EQ(spy().oneshots.size(), 1u);
      // SHA-1 gives 20 bytes, while AES-256-CBC needs a 32-byte key and a 16-byte IV: those 48
      // bytes take three digests, whatever the length of the phrase.
      EXPECT_EQ(spy().sha1s.size(), 3u);
    }
  }
}

TEST_F(EncryptedKeyFile, LargestContainerIsExactlyTheLimit) {
  // The text is a multiple of 16 bytes, so padding adds a whole block: 1048544 + 16, and 16 more
  // for the magic and salt, make 1048576.
  const std::string path = container_of(text_of_size(1048576 - 32), "k");
  ASSERT_EQ(read_file(path).size(), 1048576u);
  EXPECT_EQ(init_with(path, "k"), 0);
}

TEST_F(EncryptedKeyFile, DerivesKeyAndIvAsOpensslDoes) {
  const std::string salt = "0102030405060708";
  const std::string path = container_of(KEY1, "pass phrase", salt);
  const std::string printed = dir.path() + "/printed";
  ASSERT_EQ(run("openssl enc -aes-256-cbc -md sha1 -P -S " + salt +
                " -pass 'pass:pass phrase' > " + printed + " 2>/dev/null"),
            0);
  const std::string text = read_file(printed);
  ASSERT_FALSE(text.empty());
  auto value_of = [&](const std::string &name) {
    const size_t at = text.find(name + "=");
    // The value runs from after the equals sign to the line end. With "key=" at offset 22 and its
    // line end at 90, 90 - 22 - 3 - 1 gives the 64 digits of the key.
    return decode_hex(text.substr(at + name.size() + 1,
                                  text.find('\n', at) - at - name.size() - 1));
  };

  ASSERT_EQ(init_with(path, "pass phrase"), 0);
  ASSERT_EQ(spy().oneshots.size(), 1u);
  const OneshotCall &call = spy().oneshots[0];
  EXPECT_EQ(call.key, value_of("key"));
  EXPECT_EQ(call.iv, value_of("iv "));
  EXPECT_EQ(call.mode, 1);
  EXPECT_EQ(call.flags, 0);
  EXPECT_EQ(call.slen, 80u); // 67 bytes of text, padded to whole blocks
  EXPECT_NE(call.dst, call.src) << "decrypted in place";
}

TEST_F(EncryptedKeyFile, LaterDigestsStartFromTheDigestBuffer) {
  ASSERT_EQ(init_with(container_of(KEY1, "abc"), "abc"), 0);
  const auto &calls = spy().sha1s;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].lengths, (std::vector<size_t>{3, 8}));
  for (size_t i : {1u, 2u}) {
    // These compare addresses, as the three digests differ in content. Each later round hashes the
    // previous digest out of the very buffer it writes to, then the 3 bytes of the phrase and the
    // 8 of the salt.
    EXPECT_EQ(calls[i].pieces[0], calls[i].digest);
    EXPECT_EQ(calls[i].digest, calls[0].digest);
    EXPECT_EQ(calls[i].lengths, (std::vector<size_t>{20, 3, 8}));
  }
}

// What a load kept on the stack: the file key read from its file, the
// digests, the container's key and IV, and the key of the line last read or
// moved are wiped before their frames go, so nothing of them is left in the
// memory below the caller's frame once init has returned.
TEST_F(EncryptedKeyFile, NoSecretIsLeftOnTheStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer keeps its own account of the stack";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer keeps its own account of the stack";
#endif
#endif
  const std::string phrase = "a file key read from its own file";
  const std::string salt_hex = "a1b2c3d4e5f60718";
  std::vector<std::string> hex;
  std::string text;
  // Out of order, with a repeat, so that the entries are moved into place:
  // one from where the key replaced stood, the rest round a cycle, whose
  // entries are held aside on the way.
  for (uint32_t id : {6u, 5u, 3u, 1u, 4u, 2u, 3u}) {
    hex.push_back(hex_digits(64, 40 + static_cast<unsigned>(hex.size())));
    text += std::to_string(id) + ";" + hex.back() + "\n";
  }
  const std::string path = container_of(text, phrase, salt_hex);
  const std::string key_file_key = dir.write("filekey", phrase + "\n");

  // The stack below this frame, copied as soon as init returns.
  std::vector<char> below(64 * 1024);
  volatile char here = 0;
  const auto top = reinterpret_cast<uintptr_t>(&here);
  ASSERT_EQ(init_with(path, "FILE:" + key_file_key), 0);
  memcpy(below.data(), reinterpret_cast<const void *>(top - below.size()),
         below.size());

  ASSERT_EQ(spy().oneshots.size(), 1u);
  const auto salt = decode_hex(salt_hex);
  // The third digest: its last twelve bytes follow the IV, and are nowhere
  // but in the digest itself.
  unsigned char digest[20];
  auto *sha1 = minihost::sha1_service();
  sha1->sha1_parts(digest, phrase.data(), phrase.size(), salt.data(),
                   salt.size(), nullptr);
  for (int i = 0; i < 2; ++i)
    sha1->sha1_parts(digest, digest, sizeof digest, phrase.data(),
                     phrase.size(), salt.data(), salt.size(), nullptr);
  std::vector<std::pair<const char *, std::string>> secrets = {
      {"the file key", phrase + std::string(1, '\0')},
      {"the container's key",
       std::string(spy().oneshots[0].key.begin(), spy().oneshots[0].key.end())},
      {"the container's IV",
       std::string(spy().oneshots[0].iv.begin(), spy().oneshots[0].iv.end())},
      {"the last digest", std::string(digest + 8, digest + 20)}};
  for (const std::string &h : hex) {
    const auto bytes = decode_hex(h);
    secrets.emplace_back("a key", std::string(bytes.begin(), bytes.end()));
  }
  const std::string stack(below.begin(), below.end());
  for (const auto &[what, bytes] : secrets)
    EXPECT_EQ(stack.find(bytes), std::string::npos) << what;
}

TEST_F(EncryptedKeyFile, WrongPassPhraseCannotDecrypt) {
  // A fixed salt makes the wrong key's padding check fail the same way on
  // every run.
  const std::string path = container_of(KEY1, "right", "0011223344556677");
  EXPECT_EQ(init_with(path, "wrong"), 1);
  expect_only_report(format_report(2, "Cannot decrypt %s. Wrong key?", 64, {path}));
}

TEST_F(EncryptedKeyFile, HostFailureOfAnyValueIsWrongKey) {
  const std::string path = container_of(KEY1, "k");
  // The phrase is right, so only the forced result can fail the load; a negative value must count
  // as a failure just as a positive one does.
  for (int result : {1, -1, 100}) {
    SCOPED_TRACE(result);
    restart();
    spy().force_result = true;
    spy().forced_result = result;
    EXPECT_EQ(init_with(path, "k"), 1);
    expect_only_report(format_report(2, "Cannot decrypt %s. Wrong key?", 64, {path}));
  }
}

TEST_F(EncryptedKeyFile, ContainerOfSixteenBytesHasNoCiphertext) {
  // Eight bytes of magic and eight of salt. The host is still asked to decrypt zero bytes, which
  // fails because padded CBC text has at least one block.
  const std::string path =
      dir.write("keys.enc", std::string("Salted__") + "\x01\x02\x03\x04\x05"
                                                        "\x06\x07\x08");
  EXPECT_EQ(init_with(path, ""), 1);
  ASSERT_EQ(spy().oneshots.size(), 1u);
  EXPECT_EQ(spy().oneshots[0].slen, 0u);
  expect_only_report(format_report(2, "Cannot decrypt %s. Wrong key?", 64, {path}));
}

TEST_F(EncryptedKeyFile, TruncatedSaltIsRefusedWithoutDecrypting) {
  // Sizes 9 to 15 hold the magic and 1 to 7 bytes of salt. At 8 bytes the file counts as plain
  // text, and at 16 a decryption is tried.
  for (size_t size = 9; size < 16; ++size) {
    SCOPED_TRACE(size);
    restart();
    const std::string path =
        dir.write("keys.enc", std::string("Salted__1234567").substr(0, size));
    EXPECT_EQ(init_with(path, "k"), 1);
    EXPECT_TRUE(spy().oneshots.empty());
    expect_only_report(format_report(2, "Cannot decrypt %s. Wrong key?", 64, {path}));
  }
}

TEST_F(EncryptedKeyFile, MagicAloneOrMisspeltIsPlainText) {
  struct Case {
    std::string bytes;
    unsigned int line;
    unsigned long column;
  };
  for (const Case &c : {Case{"Salted__", 1, 1}, Case{"salted__" + KEY1, 1, 1},
                        Case{"Salted_-" + KEY1, 1, 1}}) {
    SCOPED_TRACE(c.bytes.substr(0, 8));
    restart();
    EXPECT_EQ(load_text(c.bytes), 1);
    EXPECT_TRUE(spy().oneshots.empty());
    expect_text_error("Syntax error", c.line, c.column);
  }
}

TEST_F(EncryptedKeyFile, DecryptedTextEndsAtANulByte) {
  const std::string text = KEY1 + std::string(1, '\0') + "2;" +
                           hex_digits(32) + "\n";
  // Key 2 is well formed, so it is the zero byte before it that hides it; the load itself
  // succeeds.
  ASSERT_EQ(init_with(container_of(text, "k"), "k"), 0);
  EXPECT_EQ(plugin().get_latest_key_version(2), INVALID_KEY_VERSION);
}

TEST_F(EncryptedKeyFile, ErrorsInTheDecryptedTextNameTheContainer) {
  const std::string path = container_of(KEY1 + "2;zz\n", "k");
  key_file = path;
  EXPECT_EQ(init_with(path, "k"), 1);
  // Column 3 is the first z of "2;zz". Key 1, read before the bad line, can still be found after
  // the failed load.
  expect_text_error("Invalid key", 2, 3);
  EXPECT_EQ(plugin().get_latest_key_version(1), 1u);
}

} // namespace
} // namespace keldra_test
