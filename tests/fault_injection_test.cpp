// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Failures that real files rarely give, made on purpose through the seam of
// fault_seam.h: each has its one report, fails the load, and leaves no
// descriptor open and no block of the plugin's unfreed.
#include "tests/support/fault_seam.h"
#include "tests/support/harness.h"

#include "core/key_entry.h"
#include "core/secret_string.h"
#include "core/secure_memory.h"
#include "keyfile/container.h"
#include "minihost/crypto_services.h"
#include "keyfile/file_key_setting.h"
#include "safefile/whole_file.h"
#include "tests/support/spy_services.h"

#include <cerrno>
#include <new>

namespace keldra_test {
namespace {

using fault::Call;

// Makes one chosen system call or allocation fail during a load and checks what the plugin returns
// and reports. For a single failure, init_armed() makes the settings, arms the seam, runs init()
// and disarms, and TearDown() then checks that the plugin has freed its blocks. Other tests inject
// nothing: they load good and bad files and search the freed blocks, or the reports, for key and
// file-key bytes.
const std::string KEY1 = "1;" + hex_digits(64, 31) + "\n";

class FaultInjection : public PluginTest {
protected:
  void SetUp() override {
    PluginTest::SetUp();
    fault::watch_for({});
  }
  void TearDown() override {
    fault::disarm();
    if (loaded) {
      EXPECT_EQ(loaded->deinit(), 0);
      if (fault::heap_seam_available()) {
        EXPECT_EQ(fault::live_plugin_blocks(), 0u) << "a block leaked";
      }
      if (fault::page_seam_available()) {
        EXPECT_EQ(fault::live_plugin_pages(), 0u) << "pages left mapped";
      }
    }
    PluginTest::TearDown();
  }
  std::string container(const std::string &text, const std::string &phrase,
                        const std::string &name = "keys.enc") {
    const std::string plain = dir.write("plain.txt", text);
    const std::string out = dir.path() + "/" + name;
    openssl_encrypt(plain, out, phrase);
    return out;
  }
  int init_armed(Call call, int nth, int error, const std::string &filename,
                 const std::string &filekey, size_t short_by = 0) {
    std::string message;
    EXPECT_TRUE(loaded->set("filename", filename, message));
    EXPECT_TRUE(loaded->set("filekey", filekey, message));
    fault::arm(call, nth, error, short_by);
    // A value of errno from before, which no report may carry.
    errno = EILSEQ;
    const int result = loaded->init();
    EXPECT_TRUE(fault::fired()) << "the failure was not made";
    fault::disarm();
    return result;
  }
};

TEST_F(FaultInjection, FailingOpenOfTheKeyFile) {
  const std::string path = dir.write("keys.txt", KEY1);
  EXPECT_EQ(init_armed(Call::open, 1, EMFILE, path, ""), 1);
  expect_only_report(code_report(29, 64, {path, EMFILE}));
}

TEST_F(FaultInjection, FailingSeekToTheEndOrBack) {
  // The loader seeks to the end and then back to the start. Each seek gets its own errno, so the
  // report must carry that of the seek that failed.
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth == 1 ? "to the end" : "back to the start");
    restart();
    const std::string path = dir.write("keys.txt", KEY1);
    const int error = nth == 1 ? EOVERFLOW : EINVAL;
    EXPECT_EQ(init_armed(Call::lseek, nth, error, path, ""), 1);
    expect_only_report(code_report(33, 0, {path, error}));
  }
}

TEST_F(FaultInjection, ShortOrFailedReadOfTheKeyFile) {
  struct Case {
    const char *what;
    int error;
    size_t short_by;
    int reported_errno;
  };
  // A short read sets no errno, so 0 is reported. KEY1 is 67 bytes, so the second case delivers a
  // single byte. Only the first read is cut, which means the loader must give up there and not
  // read on for the rest.
  for (const Case c : {Case{"one byte short", 0, 1, 0},
                       Case{"all but one byte short", 0, KEY1.size() - 1, 0},
                       Case{"an I/O error", EIO, 0, EIO}}) {
    SCOPED_TRACE(c.what);
    restart();
    const std::string path = dir.write("keys.txt", KEY1);
    EXPECT_EQ(init_armed(Call::read, 1, c.error, path, "", c.short_by), 1);
    expect_only_report(format_report(2, "read from %s failed, errno %d", 4160, {path, c.reported_errno}));
  }
}

TEST_F(FaultInjection, FailingOpenOrReadOfTheFileKeyFile) {
  struct Case {
    Call call;
    int error;
    unsigned int code;
  };
  for (const Case c : {Case{Call::open, EACCES, 29}, Case{Call::read, EIO, 2}}) {
    SCOPED_TRACE(c.code);
    restart();
    const std::string key = dir.write("filekey", "phrase\n");
    // The container is made while the arguments are evaluated, before the seam is armed. The
    // file-key file is opened and read ahead of the key file, so the first call of either kind is
    // on it.
    EXPECT_EQ(init_armed(c.call, 1, c.error, container(KEY1, "phrase"),
                         "FILE:" + key),
              1);
    expect_only_report(code_report(c.code, 64, {key, c.error}));
  }
}

// A host may start programs from other threads while the plugin loads: no
// descriptor the plugin opens may pass to them.
TEST_F(FaultInjection, NoFileThePluginOpensIsKeptByAProgramStarted) {
  const std::string key = dir.write("filekey", "phrase\n");
  std::string message;
  EXPECT_TRUE(loaded->set("filename", container(KEY1, "phrase"), message));
  EXPECT_TRUE(loaded->set("filekey", "FILE:" + key, message));
  fault::watch_opens();
  EXPECT_EQ(loaded->init(), 0);
  EXPECT_EQ(fault::plugin_opens(), 2) << "the key file and the file key's";
  EXPECT_EQ(fault::plugin_opens_kept_on_exec(), 0);
}

TEST_F(FaultInjection, NoMemoryForTheKeyFileOrItsPlaintext) {
  if (!fault::heap_seam_available())
    GTEST_SKIP() << "the sanitizer owns malloc";
  const std::string plain = dir.write("keys.txt", KEY1);
  EXPECT_EQ(init_armed(Call::malloc, 1, 0, plain, ""), 1);
  expect_only_report(code_report(5, 4160, {KEY1.size()}));

  restart();
  const std::string sealed = container(KEY1, "k");
  // 16 bytes of magic and salt, then 67 bytes of text padded to 80. The first allocation holds the
  // file and the second the plaintext, which also asks for the full 96 bytes, not 80.
  const unsigned long size = 16 + 80;
  EXPECT_EQ(init_armed(Call::malloc, 2, 0, sealed, "k"), 1);
  expect_only_report(code_report(5, 4160, {size}));
}

TEST_F(FaultInjection, EachAllocationFailingInTurn) {
  // Out of order, with a repeated id, so that the store's ordering step
  // allocates too, and with gaps, so that the index does: an array of
  // positions, or, with ids bunched far below one far off, one in 16 of
  // them, a table whose maps in proportion all fail before a hashed one.
  std::string text;
  for (uint32_t id : {40u, 1u, 7u, 3u, 7u, 20u, 2u, 9u, 5u})
    text += std::to_string(id) + ";" + hex_digits(48, id) + "\n";
  for (uint32_t id = 100; id < 300; ++id)
    text += std::to_string(id) + ";" + hex_digits(32, id) + "\n";
  const std::string sealed = container(text, "phrase");
  std::string far = text;
  for (uint32_t id = 321; id < 1000; id += 16)
    far += std::to_string(id) + ";" + hex_digits(32, id) + "\n";
  far += "4000000000;" + hex_digits(32) + "\n";
  const std::string sealed_far = container(far, "phrase", "far.enc");

  if (!fault::page_seam_available())
    GTEST_SKIP() << "the sanitizer owns mmap";
  int failures = 0;
  for (const std::string *file : {&sealed, &sealed_far}) {
    for (const Call call : {Call::malloc, Call::mmap}) {
      if (call == Call::malloc && !fault::heap_seam_available())
        continue; // the sanitizer owns malloc
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(testing::Message()
                     << (file == &sealed ? "array, " : "table, ")
                     << (call == Call::malloc ? "malloc " : "mmap ") << nth);
        restart();
        std::string message;
        loaded->set("filename", *file, message);
        loaded->set("filekey", "phrase", message);
        fault::arm(call, nth, 0);
        const int result = loaded->init();
        const bool fired = fault::fired();
        fault::disarm();
        if (!fired) {
          EXPECT_EQ(result, 0);
          break;
        }
        // The room made for the load and anything a failure left behind are
        // gone: the store's own pages are still mapped only where it serves
        // the keys before the failure.
        const bool serves = plugin().get_latest_key_version(40) == 1u;
        EXPECT_EQ(fault::live_plugin_pages(), serves ? 1u : 0u);
        // Either the allocation was a hint the load can go without, and every
        // key is still found, or the load fails with one out-of-memory report.
        const auto reports = minihost::reports();
        if (result == 0) {
          EXPECT_TRUE(reports.empty());
          for (uint32_t id : {1u, 2u, 40u, 100u, 299u})
            EXPECT_EQ(plugin().get_latest_key_version(id), 1u) << id;
          EXPECT_EQ(plugin().get_latest_key_version(4), INVALID_KEY_VERSION);
          if (file == &sealed_far) {
            EXPECT_EQ(plugin().get_latest_key_version(4000000000u), 1u);
          }
          continue;
        }
        ++failures;
        EXPECT_EQ(result, 1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].args.size(), 1u) << "the bytes wanted";
        expect_report(reports[0], code_report(5, 4160, reports[0].args));
      }
    }
  }
  // The room made ahead for the store is a hint: without it the store grows
  // page by page. With no pages at all, the load fails.
  restart();
  std::string message;
  loaded->set("filename", sealed, message);
  loaded->set("filekey", "phrase", message);
  fault::arm(Call::mmap, 1, 0, 0, true);
  EXPECT_EQ(loaded->init(), 1);
  fault::disarm();
  const auto reports = minihost::reports();
  ASSERT_EQ(reports.size(), 1u);
  expect_report(reports[0], code_report(5, 4160, reports[0].args));
  ++failures;
  if (fault::heap_seam_available()) {
    EXPECT_GE(failures, 5) << "file, plaintext, order, index, store";
  } else {
    EXPECT_GE(failures, 1) << "the store's pages";
  }
}

// A second init without a deinit merges its keys into those held. Where
// memory runs out on the way, the load fails with its one report and the
// store is either as it was, with what came before the failure, or empty;
// where the allocation was a hint, every key of both loads is served.
TEST_F(FaultInjection, EachAllocationOfASecondLoadFailingInTurn) {
  if (!fault::page_seam_available())
    GTEST_SKIP() << "the sanitizer owns mmap";
  // 512 keys, a run of 514 ids but two, which fill their pages exactly:
  // the merged run needs wider pages for its gaps. The second load replaces
  // three of them, out of order.
  std::string first, second;
  for (uint32_t id = 1; id <= 514; ++id)
    if (id != 200 && id != 300)
      first += std::to_string(id) + ";" + hex_digits(32, id) + "\n";
  for (uint32_t id : {60u, 55u, 3u})
    second += std::to_string(id) + ";" + hex_digits(64, id) + "\n";
  const std::string first_path = dir.write("first.txt", first);
  const std::string second_path = dir.write("second.txt", second);
  for (const Call call : {Call::malloc, Call::mmap}) {
    if (call == Call::malloc && !fault::heap_seam_available())
      continue;
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message()
                   << (call == Call::malloc ? "malloc " : "mmap ") << nth);
      restart();
      ASSERT_EQ(init_with(first_path), 0);
      std::string message;
      loaded->set("filename", second_path, message);
      fault::arm(call, nth, 0);
      const int result = loaded->init();
      const bool fired = fault::fired();
      fault::disarm();
      const auto reports = minihost::reports();
      const bool kept = plugin().get_latest_key_version(514) == 1u;
      const bool merged = key_bytes(3) == decode_hex(hex_digits(64, 3));
      if (result == 0) {
        EXPECT_TRUE(reports.empty());
        EXPECT_TRUE(kept && merged);
        EXPECT_EQ(key_bytes(55), decode_hex(hex_digits(64, 55)));
        EXPECT_EQ(key_bytes(1), decode_hex(hex_digits(32, 1)));
        EXPECT_EQ(plugin().get_latest_key_version(200), INVALID_KEY_VERSION);
        EXPECT_EQ(plugin().get_latest_key_version(300), INVALID_KEY_VERSION);
        EXPECT_EQ(fault::live_plugin_pages(), 1u) << "the store's alone";
      } else {
        EXPECT_EQ(result, 1);
        ASSERT_EQ(reports.size(), 1u);
        expect_report(reports[0], code_report(5, 4160, reports[0].args));
        EXPECT_FALSE(merged) << "a failed merge serves what it merged";
        EXPECT_EQ(fault::live_plugin_pages(), kept ? 1u : 0u);
      }
      if (!fired)
        break;
    }
  }
}

// Between init and deinit the plugin holds its store and nothing of the
// load: a load that kept no key holds no page at all, one that kept keys of a
// run the store's one mapping, and neither a heap block.
TEST_F(FaultInjection, ALoadHoldsOnlyTheStoreItKept) {
  if (!fault::page_seam_available())
    GTEST_SKIP() << "the sanitizer owns mmap";
  struct Case {
    const char *what;
    std::string text;
    int result;
    size_t pages;
    bool indexed; // ids an index of the heap must find
  };
  const std::string far_apart =
      KEY1 + "77777;" + hex_digits(32) + "\n4000000000;" + hex_digits(48) + "\n";
  for (const Case &c :
       {Case{"comments alone", "# no key\n#\n\n", 1, 0, false},
        Case{"a bad first line", "1;zz\n" + KEY1, 1, 0, false},
        Case{"keys of a run", KEY1 + "2;" + hex_digits(32) + "\n# end\n", 0,
             1, false},
        // Its index goes at deinit, which the fixture's checks follow.
        Case{"keys far apart", far_apart, 0, 1, true}}) {
    SCOPED_TRACE(c.what);
    restart();
    // The text is the one heap block of a load whose ids come in order and
    // need no index: they are the store as they are, with nothing to sort.
    if (fault::heap_seam_available() && !c.indexed)
      fault::arm(Call::malloc, 2, 0);
    EXPECT_EQ(load_text(c.text), c.result);
    EXPECT_FALSE(fault::fired()) << "a second heap block";
    fault::disarm();
    EXPECT_EQ(fault::live_plugin_pages(), c.pages);
    if (fault::heap_seam_available() && !c.indexed) {
      EXPECT_EQ(fault::live_plugin_blocks(), 0u);
    }
    if (c.indexed) {
      EXPECT_EQ(key_bytes(4000000000u), decode_hex(hex_digits(48)));
    }
  }
}

// A store that cannot be finished for want of memory is reported with the
// bytes of the entries read: those held before the load and its own.
TEST_F(FaultInjection, NoMemoryToFinishTheStoreNamesTheEntriesRead) {
  if (!fault::heap_seam_available())
    GTEST_SKIP() << "the sanitizer owns malloc";
  std::string text;
  for (uint32_t id : {9u, 1u, 4u, 4u, 7u})
    text += std::to_string(id) + ";" + hex_digits(32, id) + "\n";
  const std::string path = dir.write("keys.txt", text);
  std::string message;
  loaded->set("filename", path, message);
  // Every block after the text's is refused: the first the load wants then
  // is the one that orders the entries.
  fault::arm(Call::malloc, 2, 0, 0, true);
  EXPECT_EQ(loaded->init(), 1);
  EXPECT_TRUE(fault::fired());
  fault::disarm();
  expect_only_report(code_report(5, 4160, {5 * sizeof(keldra::keyentry)}));
  EXPECT_EQ(plugin().get_latest_key_version(1), INVALID_KEY_VERSION);
}

// The room a load makes ahead from the size of its text holds every key
// the text can have: the load maps it once and never grows it.
TEST_F(FaultInjection, TheRoomMadeAheadHoldsEveryKeyOfTheText) {
  if (!fault::page_seam_available())
    GTEST_SKIP() << "the sanitizer owns mmap";
  std::string run, shortest;
  for (uint32_t id = 1; id <= 1000; ++id)
    run += std::to_string(id) + ";" + hex_digits(32, id) + "\n";
  // Lines of the shortest length there is, their ids repeated: 103 entries
  // take a few bytes more than a page less one entry.
  for (uint32_t line = 0; line < 103; ++line)
    shortest += std::to_string(line % 9 + 1) + ";" + hex_digits(32, line) +
                "\n";
  for (const std::string &text : {run, shortest}) {
    restart();
    fault::arm(Call::mmap, 2, 0);
    EXPECT_EQ(load_text(text), 0);
    EXPECT_FALSE(fault::fired()) << "the room grew";
    fault::disarm();
    EXPECT_EQ(plugin().get_latest_key_version(9), 1u);
  }
}

// Pages that could not be left out of core dumps still serve, and the
// host's log says so once.
TEST_F(FaultInjection, KeysThatCannotBeKeptOutOfDumpsAreReportedOnce) {
  if (!fault::page_seam_available())
    GTEST_SKIP() << "the sanitizer owns mmap";
  const std::string path = dir.write("keys.txt", KEY1);
  EXPECT_EQ(init_armed(Call::madvise, 1, EINVAL, path, ""), 0);
  expect_only_report(format_report(
      5, "keldra: cannot keep the keys out of core dumps, errno %d", 0x0840,
      {EINVAL}));
  EXPECT_EQ(key_bytes(1), decode_hex(hex_digits(64, 31)));
}

// The heap blocks are searched where the seam owns malloc; the key pages
// everywhere.
TEST_F(FaultInjection, SecretsAreWipedFromEveryBlockAndPageThePluginFrees) {
  if (!fault::page_seam_available())
    GTEST_SKIP() << "the sanitizer owns mmap";
  const std::string hex1 = hex_digits(64, 31), hex2 = hex_digits(32, 32);
  const std::string text = "1;" + hex1 + "\n2;" + hex2 + "\n2;" + hex1 + "\n";
  const auto bytes1 = decode_hex(hex1), bytes2 = decode_hex(hex2);
  const std::string phrase = "a file key that must not linger";
  const std::vector<std::string> secrets = {
      hex1.substr(0, 24), hex2.substr(0, 24),
      std::string(bytes1.begin(), bytes1.begin() + 12),
      std::string(bytes2.begin(), bytes2.begin() + 12), phrase};
  const std::string sealed = container(text, phrase);
  const std::string key = dir.write("filekey", phrase + "\n");

  struct Step {
    const char *what;
    std::string filename, filekey;
    bool breaks; // a line of the text fails
  };
  const std::string broken = container(text + "3;zz\n", phrase, "broken.enc");
  for (const Step &s : {Step{"plain", dir.write("keys.txt", text), "", false},
                        Step{"container", sealed, phrase, false},
                        Step{"FILE:", sealed, "FILE:" + key, false},
                        Step{"failed load", broken, phrase, true}}) {
    SCOPED_TRACE(s.what);
    restart();
    fault::watch_for(secrets);
    EXPECT_EQ(init_with(s.filename, s.filekey), s.breaks ? 1 : 0);
    EXPECT_EQ(loaded->deinit(), 0);
    ASSERT_TRUE(loaded->init() == (s.breaks ? 1 : 0));
    loaded.reset(); // unload with keys still stored
    if (fault::heap_seam_available()) {
      EXPECT_GE(fault::blocks_searched(), 2u) << "the text, the order";
    }
    EXPECT_GE(fault::mappings_searched(), 2u) << "the store of each load";
    EXPECT_EQ(fault::secrets_found(), 0u);
    SetUp();
  }
}

// The host-side key-file library, which keldra-keys runs on, leaves no
// secret behind in the heap either: not in a reallocation, a move or a
// decryption's scratch.
TEST(KeyFileLibrary, SecretsAreWipedFromEveryBlockItFrees) {
  if (!fault::heap_seam_available())
    GTEST_SKIP() << "the sanitizer owns malloc";
  ScratchDir dir;
  const std::string hex = hex_digits(64, 41);
  const std::string phrase = "a library file key that must not linger";
  std::string text;
  for (uint32_t id = 1; id <= 200; ++id)
    text += std::to_string(id) + ";" + (id == 77 ? hex : hex_digits(64, id)) +
            "\n";
  const std::string key_path = dir.write("filekey", phrase + "\r\n");
  std::string sealed;
  ASSERT_TRUE(keyfile::seal_container_fresh(text, phrase, sealed));
  const std::string sealed_path = dir.write("keys.enc", sealed);
  const auto key = decode_hex(hex);

  fault::watch_for({hex, phrase, std::string(key.begin(), key.end())});
  fault::track_every_caller(true);
  const size_t live = fault::live_plugin_blocks();
  {
    std::string error;
    keldra::SecretString file_key, bytes;
    ASSERT_TRUE(keyfile::resolve_file_key("FILE:" + key_path, file_key, error));
    safefile::Error failure;
    ASSERT_TRUE(safefile::read_whole_file(sealed_path, bytes, failure));
    auto opened = keyfile::open_container(bytes.view(), file_key.view());
    ASSERT_TRUE(opened);
    keldra::SecretString moved = std::move(*opened);
    moved.value() += "201;" + std::string(64, 'a') + "\n"; // grows
    std::string resealed;
    ASSERT_TRUE(keyfile::seal_container_fresh(moved.view(), file_key.view(),
                                              resealed));
  }
  EXPECT_EQ(fault::live_plugin_blocks(), live) << "a block was not freed";
  fault::track_every_caller(false);
  EXPECT_GT(fault::blocks_searched(), 3u);
  EXPECT_EQ(fault::secrets_found(), 0u);
  fault::watch_for({});
}

// Secure memory of every size, the smallest above all (a byte read at a
// time, the tail of a key): each block is wiped before it goes back, and a
// wipe covers its bytes and no more. The secret is one byte value filling
// each buffer, so that a single byte left behind is found.
TEST(SecureMemory, BuffersOfEverySizeAreWipedBeforeTheyGo) {
  if (!fault::heap_seam_available())
    GTEST_SKIP() << "the sanitizer owns malloc";
  constexpr unsigned char SECRET = 0xD7;
  char source[64];
  memset(source, SECRET, sizeof source);
  auto holds_secret = [&](const void *p, size_t n) {
    return memchr(p, SECRET, n) != nullptr;
  };
  // What a live string holds where its text is: in its block, or, for a
  // short one, in the object from its text on (not the pointer and length
  // before it, whose bytes may be any value).
  auto text_holds_secret = [&](const keldra::SecretString &s) {
    const auto *object = reinterpret_cast<const char *>(&s);
    const char *text = s.value().data();
    if (text < object || text >= object + sizeof s)
      return holds_secret(text, s.value().capacity());
    return holds_secret(text, static_cast<size_t>(object + sizeof s - text));
  };
  // No buffer, or no bytes of one: nothing to wipe.
  keldra::wipe(nullptr, 16);
  { keldra::ScopedWipe nothing(nullptr, 16); }
  keldra::wipe(source, 0);
  EXPECT_EQ(static_cast<unsigned char>(source[0]), SECRET);
  for (size_t n : {1u, 2u, 3u, 7u, 15u, 16u, 17u, 33u}) {
    SCOPED_TRACE(n);
    // A buffer of its owner's: wiped, the byte behind it left alone.
    unsigned char buffer[40];
    memset(buffer, SECRET, sizeof buffer);
    keldra::wipe(buffer, n);
    EXPECT_FALSE(holds_secret(buffer, n));
    EXPECT_EQ(buffer[n], SECRET);
    memset(buffer, SECRET, sizeof buffer);
    { keldra::ScopedWipe wipe(buffer, n); }
    EXPECT_FALSE(holds_secret(buffer, n));
    EXPECT_EQ(buffer[n], SECRET);

    // A short SecretString keeps its bytes inside the object: wiped there
    // when it dies (even after it grew onto the heap, which leaves some of
    // them behind) and in the source of a move.
    alignas(keldra::SecretString) unsigned char room[sizeof(keldra::SecretString)];
    auto *dying = new (room) keldra::SecretString(std::string_view(source, n));
    dying->~SecretString();
    EXPECT_FALSE(holds_secret(room, sizeof room)) << "a destroyed string";
    auto *grown = new (room) keldra::SecretString(std::string_view(source, n));
    grown->value().append(source, sizeof source);
    grown->~SecretString();
    EXPECT_FALSE(holds_secret(room, sizeof room)) << "a string that grew";
    auto *moved = new (room) keldra::SecretString(std::string_view(source, n));
    {
      keldra::SecretString to(std::move(*moved));
      EXPECT_EQ(to.view(), std::string_view(source, n));
      EXPECT_FALSE(text_holds_secret(*moved)) << "a moved-from string";
      keldra::SecretString assigned;
      assigned = std::move(to);
      EXPECT_FALSE(text_holds_secret(to)) << "a moved-from string";
      // What a string held before a move into it goes, in the object or in
      // its block, even where the new value is shorter.
      assigned = keldra::SecretString("-");
      EXPECT_FALSE(text_holds_secret(assigned)) << "moved over";
    }
    moved->~SecretString();

    // Heap blocks, searched as they are freed: a HeapBlock reset, moved
    // over and destroyed, and the blocks a secure vector and a secret
    // string leave as they grow and die.
    fault::watch_for({std::string(1, static_cast<char>(SECRET))});
    fault::track_every_caller(true);
    {
      keldra::HeapBlock block(n), other(n);
      ASSERT_TRUE(block && other);
      memset(block.data(), SECRET, n);
      memset(other.data(), SECRET, n);
      block.reset();
      EXPECT_FALSE(block);
      EXPECT_EQ(block.size(), 0u);
      keldra::HeapBlock kept(n);
      ASSERT_TRUE(kept);
      memset(kept.data(), SECRET, n);
      kept = std::move(other);
      EXPECT_EQ(kept.size(), n);
      EXPECT_FALSE(other) << "moved from";
      EXPECT_EQ(other.size(), 0u);
      keldra::HeapBlock taken(std::move(kept)), none;
      EXPECT_EQ(taken.size(), n);
      EXPECT_EQ(kept.size(), 0u);
      EXPECT_EQ(none.data(), nullptr);
      EXPECT_EQ(none.size(), 0u);
      keldra::SecureVector<unsigned char> bytes(n, SECRET);
      bytes.push_back(SECRET); // the block of n goes
      keldra::SecretString text(std::string_view(source, n));
      text.value().append(source, sizeof source); // grows off the object
    }
    fault::track_every_caller(false);
    EXPECT_GE(fault::blocks_searched(), 6u);
    EXPECT_EQ(fault::secrets_found(), 0u);
    fault::watch_for({});
  }
}

TEST_F(FaultInjection, NoReportCarriesASecret) {
  const std::string hex = hex_digits(64, 33);
  const std::string phrase = "phrase-never-reported";
  const auto key = decode_hex(hex);
  // Each load from a fresh library, so that none is answered by the keys an
  // earlier one left: a wrong phrase passes the padding check one time in
  // 256, and its noise must then fail as a load of its own.
  struct Case {
    const char *what;
    bool plain;
    std::string text, filekey;
  };
  for (const Case &c : {
           Case{"a bad line in a container", false, "1;" + hex + "\n2;zz\n",
                phrase},
           Case{"the wrong phrase", false, "1;" + hex + "\n2;zz\n",
                "wrong " + phrase},
           Case{"a key one digit too long", true, "1;" + hex + "0\n", phrase},
       }) {
    SCOPED_TRACE(c.what);
    restart();
    const int result = c.plain ? load_text(c.text, c.filekey)
                               : init_with(container(c.text, phrase), c.filekey);
    EXPECT_EQ(result, 1);
    const auto reports = minihost::reports();
    EXPECT_EQ(reports.size(), 1u);
    for (const Report &r : reports) {
      std::string all = r.line + r.format;
      for (const auto &arg : r.args)
        if (const auto *s = std::get_if<std::string>(&arg))
          all += *s;
      EXPECT_EQ(all.find(phrase), std::string::npos) << r.line;
      EXPECT_EQ(all.find(hex.substr(0, 8)), std::string::npos) << r.line;
      EXPECT_EQ(all.find(std::string(key.begin(), key.begin() + 4)),
                std::string::npos)
          << r.line;
    }
  }
}


// The crypt service's one-shot decryption, which records the key and IV it
// is handed.
std::string decryption_key, decryption_iv;
CryptService recording_crypt;

int recording_oneshot(int mode, int flags, const unsigned char *src,
                      unsigned int slen, unsigned char *dst,
                      unsigned int *dlen, const unsigned char *key,
                      unsigned int klen, const unsigned char *iv,
                      unsigned int ivlen) {
  decryption_key.assign(reinterpret_cast<const char *>(key), klen);
  decryption_iv.assign(reinterpret_cast<const char *>(iv), ivlen);
  return minihost::crypt_service()->aes_oneshot(mode, flags, src, slen, dst,
                                                dlen, key, klen, iv, ivlen);
}

class StackOfALoad : public FaultInjection {
protected:
  minihost::HostServices services() override {
    recording_crypt = *minihost::crypt_service();
    recording_crypt.aes_oneshot = recording_oneshot;
    auto s = minihost::default_services();
    s.crypt = &recording_crypt;
    return s;
  }
};

// The container's key and IV are wiped before the load goes on to the
// lines: nothing of them is left in the frames it ran in.
TEST_F(StackOfALoad, TheContainersKeyAndIvGoWithTheirFrame) {
  if (!fault::heap_seam_available())
    GTEST_SKIP() << "a sanitizer owns malloc";
  const std::string plain = dir.write("plain.txt", KEY1);
  const std::string path = dir.path() + "/keys.enc";
  openssl_encrypt(plain, path, "a file key");
  std::string message;
  loaded->set("filename", path, message);
  loaded->set("filekey", "a file key", message);

  volatile char here = 0;
  // The block of the file goes as the decryption ends; the next one freed,
  // as the load goes on, comes after the key and IV have gone.
  fault::snapshot_stack_at(Call::free, 2, const_cast<const char *>(&here));
  EXPECT_EQ(loaded->init(), 0);
  const std::string after_decryption = fault::stack_snapshot();
  ASSERT_FALSE(after_decryption.empty());
  ASSERT_EQ(decryption_key.size(), 32u);
  EXPECT_EQ(after_decryption.find(decryption_key), std::string::npos)
      << "the key";
  EXPECT_EQ(after_decryption.find(decryption_iv), std::string::npos)
      << "the IV";
}

} // namespace
} // namespace keldra_test
