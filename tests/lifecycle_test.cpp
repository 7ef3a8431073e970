// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Initialisation, deinitialisation and unloading, as a host drives them.
#include "tests/support/harness.h"

#include <dlfcn.h>

namespace keldra_test {
namespace {

// Walks a loaded plugin through the host's calls (set, init, deinit, unload) and checks after each
// what its key store answers. The two sample keys differ in length, 16 and 32 bytes once decoded,
// so a test that loads one over the other can tell which is stored.
const std::string H32 = hex_digits(32, 21);
const std::string H64 = hex_digits(64, 22);

class Lifecycle : public PluginTest {};

TEST_F(Lifecycle, DefaultSettingsReportTheMissingFilename) {
  EXPECT_EQ(loaded->init(), 1);
  expect_only_report(format_report(15, "keldra-filename is not set", 64, {}));
  EXPECT_EQ(plugin().get_latest_key_version(1), INVALID_KEY_VERSION);
}

TEST_F(Lifecycle, NullFilekeyIsTheEmptyText) {
  const std::string path = dir.write("keys.txt", "1;" + H32 + "\n");
  std::string error;
  ASSERT_TRUE(loaded->set("filename", path, error));
  // The record is picked by position, so the name check below stops the test before the null lands
  // in some other setting if the order changes.
  auto *filekey = static_cast<TextSetting *>(loaded->setting_records()[1]);
  ASSERT_STREQ(filekey->name, "filekey");
  *filekey->variable = nullptr;
  EXPECT_EQ(loaded->init(), 0);
}

TEST_F(Lifecycle, DeinitEmptiesAndInitLoadsAfresh) {
  EXPECT_EQ(loaded->deinit(), 0); // on an empty store
  ASSERT_EQ(load_text("1;" + H32 + "\n2;" + H64 + "\n"), 0);
  EXPECT_EQ(loaded->deinit(), 0);
  EXPECT_EQ(plugin().get_latest_key_version(1), INVALID_KEY_VERSION);
  // Nothing is set again here: the filename outlives the deinit, and init reads the same file
  // anew.
  ASSERT_EQ(loaded->init(), 0);
  EXPECT_EQ(key_bytes(1), decode_hex(H32));
  EXPECT_EQ(key_bytes(2), decode_hex(H64));
  EXPECT_EQ(plugin().get_latest_key_version(3), INVALID_KEY_VERSION);
}

TEST_F(Lifecycle, FailedInitKeepsTheKeysBeforeTheError) {
  EXPECT_EQ(load_text("1;" + H32 + "\n2;" + H32 + "\n3;oops\n"), 1);
  EXPECT_EQ(plugin().get_latest_key_version(1), 1u);
  EXPECT_EQ(plugin().get_latest_key_version(2), 1u);
  EXPECT_EQ(loaded->deinit(), 0);
  EXPECT_EQ(plugin().get_latest_key_version(1), INVALID_KEY_VERSION);
}

TEST_F(Lifecycle, InitAgainWithoutDeinitAddsAndReplaces) {
  ASSERT_EQ(load_text("1;" + H32 + "\n5;" + H32 + "\n9;" + H32 + "\n"), 0);
  // Key 1 grows from 16 to 32 bytes, 3 lands between stored ids, and 5 and 9, absent from this
  // text, must survive.
  ASSERT_EQ(load_text("1;" + H64 + "\n3;" + H64 + "\n"), 0);
  EXPECT_EQ(key_bytes(1), decode_hex(H64));
  EXPECT_EQ(key_bytes(3), decode_hex(H64));
  EXPECT_EQ(key_bytes(5), decode_hex(H32));
  EXPECT_EQ(key_bytes(9), decode_hex(H32));
  // A text with no key line adds nothing and takes nothing away.
  ASSERT_EQ(load_text("# no keys here\n\n"), 0);
  EXPECT_EQ(key_bytes(1), decode_hex(H64));
  EXPECT_EQ(key_bytes(5), decode_hex(H32));
}

TEST_F(Lifecycle, UnloadWithKeysStillStoredAndLoadAgainIsEmpty) {
  ASSERT_EQ(load_text("1;" + H32 + "\n"), 0);
  loaded.reset(); // unloads without a deinit
  // RTLD_NOLOAD gives a handle only if the library is still mapped, so null proves the unload. A
  // handle would hold a reference of its own, hence the dlclose.
  void *still = dlopen(KELDRA_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "the library stayed loaded";
  if (still != nullptr)
    dlclose(still);
  // The reset left no plugin to ask, so the fixture's set-up runs a second time by hand.
  SetUp();
  EXPECT_EQ(plugin().get_latest_key_version(1), INVALID_KEY_VERSION);
}

TEST(Loader, RefusesALibraryForAnotherHost) {
  struct Case {
    const char *path;
    const char *said;
  };
  for (const Case c : {Case{MISMATCHED_SIZE_PATH, "100 bytes"},
                       Case{MISMATCHED_VERSION_PATH, "0x020F"},
                       Case{"/no/such/keldra.so", "Can't open"}}) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(minihost::Plugin::load(c.path, error), nullptr);
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
  std::string error;
  // The library itself is the right one here; only the plugin name asked for is not in it.
  EXPECT_EQ(minihost::Plugin::load(KELDRA_PLUGIN_PATH, error,
                                   minihost::default_services(), "other"),
            nullptr);
  EXPECT_NE(error.find("no plugin named 'other'"), std::string::npos) << error;
}

TEST_F(Lifecycle, UnknownAlgorithmNameIsRefusedByTheHost) {
  std::string error;
  // An accepted value first, so that the refusal below is down to the value and not to the
  // setting's name.
  EXPECT_TRUE(loaded->set("encryption_algorithm", "aes_ctr", error));
  EXPECT_FALSE(loaded->set("encryption_algorithm", "aes_ecb", error));
  EXPECT_NE(error.find("aes_ecb"), std::string::npos);
}

} // namespace
} // namespace keldra_test
