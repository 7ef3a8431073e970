// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The records a host reads from keldra.so, byte by byte where their layout
// is fixed, and what the library exports and needs.
#include "tests/support/harness.h"

#include <cstring>
#include <dlfcn.h>
#include <set>

namespace keldra_test {
namespace {

// Reads a value at a byte offset by copying it, so the record needs no declared type and the place
// no particular alignment. T must be trivially copyable.
template <typename T> T field(const void *record, size_t offset) {
  T value;
  memcpy(&value, static_cast<const unsigned char *>(record) + offset,
         sizeof value);
  return value;
}
// The record holds a pointer, not the characters. The text belongs to the library and is gone once
// that is unloaded.
const char *text_at(const void *record, size_t offset) {
  return field<const char *>(record, offset);
}
// A 32-bit integer in an 8-byte place, with its 4 zero bytes.
void expect_int_place(const void *record, size_t offset, uint32_t value) {
  EXPECT_EQ(field<uint32_t>(record, offset), value) << "at " << offset;
  EXPECT_EQ(field<uint32_t>(record, offset + 4), 0u) << "at " << offset + 4;
}

class Registration : public PluginTest {};

// The exported size, 104, is also the distance from one declaration to the next. Thirteen places
// of 8 bytes, at offsets 0 to 96, make it up.
TEST_F(Registration, ExportedIntegersAndDeclarations) {
  EXPECT_EQ(*static_cast<int *>(
                loaded->symbol("_brannic_sizeof_struct_st_plugin_")),
            104);
  EXPECT_EQ(*static_cast<int *>(
                loaded->symbol("_brannic_plugin_interface_version_")),
            0x010F);

  const auto *d = static_cast<const unsigned char *>(
      loaded->symbol("_brannic_plugin_declarations_"));
  ASSERT_NE(d, nullptr);
  expect_int_place(d, 0, 9);
  // The declaration must point to the very record that is exported under this name, not to a copy.
  EXPECT_EQ(field<const void *>(d, 8), loaded->symbol("keldra_plugin"));
  EXPECT_STREQ(text_at(d, 16), "keldra");
  // For this text only being present and not empty is required, while its neighbours are compared
  // word for word.
  EXPECT_NE(text_at(d, 24), nullptr);
  EXPECT_STRNE(text_at(d, 24), "");
  EXPECT_STREQ(text_at(d, 32), "File-based key management plugin");
  expect_int_place(d, 40, 1);
  EXPECT_NE(field<const void *>(d, 48), nullptr);
  EXPECT_NE(field<const void *>(d, 56), nullptr);
  expect_int_place(d, 64, 0x0100);
  EXPECT_EQ(field<const void *>(d, 72), nullptr);
  EXPECT_NE(field<const void *>(d, 80), nullptr);
  EXPECT_STREQ(text_at(d, 88), "1.0");
  expect_int_place(d, 96, 5);
  // The second declaration, bytes 104 to 207, is all zero and marks the end of the array.
  for (size_t i = 104; i < 208; ++i)
    ASSERT_EQ(d[i], 0) << "terminating descriptor byte " << i;
}

TEST_F(Registration, EncryptionInterfaceRecord) {
  const auto *r = static_cast<const unsigned char *>(
      loaded->symbol("keldra_plugin"));
  ASSERT_NE(r, nullptr);
  expect_int_place(r, 0, 0x0300);
  // Seven pointers follow the version, at offsets 8 to 56. Collected in a set, two equal ones
  // would leave fewer than seven entries, so the size shows that all are distinct and the count
  // that none is null.
  std::set<const void *> operations;
  for (size_t offset = 8; offset < 64; offset += 8)
    operations.insert(field<const void *>(r, offset));
  EXPECT_EQ(operations.size(), 7u);
  EXPECT_EQ(operations.count(nullptr), 0u);
}

// The setting table hangs off offset 80 of the declaration: two text settings, one choice among
// names, then a null pointer as the end.
TEST_F(Registration, SettingRecords) {
  const auto *d = static_cast<const unsigned char *>(
      loaded->symbol("_brannic_plugin_declarations_"));
  // The table's address is stored in the declaration, so it is read out as a pointer first and
  // then indexed.
  void *const *table = field<void *const *>(d, 80);
  ASSERT_NE(table[0], nullptr);
  ASSERT_NE(table[1], nullptr);
  ASSERT_NE(table[2], nullptr);
  EXPECT_EQ(table[3], nullptr);

  struct Text {
    const char *name, *comment;
  };
  const Text texts[] = {
      {"filename", "Path and name of the key file."},
      {"filekey", "Key to encrypt / decrypt the keyfile."},
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(texts[i].name);
    const void *rec = table[i];
    expect_int_place(rec, 0, 0x0205);
    EXPECT_STREQ(text_at(rec, 8), texts[i].name);
    EXPECT_STREQ(text_at(rec, 16), texts[i].comment);
    EXPECT_EQ(field<const void *>(rec, 24), nullptr);
    EXPECT_EQ(field<const void *>(rec, 32), nullptr);
    EXPECT_NE(field<const void *>(rec, 40), nullptr);
    EXPECT_STREQ(text_at(rec, 48), "");
    EXPECT_EQ(field<uint64_t>(rec, 56), 0u);
  }
  // The two text records lie directly one after the other. Their last place starts at 56 and takes
  // 8 bytes, which gives 64. The casts make the difference count bytes.
  EXPECT_EQ(static_cast<const unsigned char *>(table[1]) -
                static_cast<const unsigned char *>(table[0]),
            64);

  // This record shares the layout of the text records up to offset 40. From there it differs: 48
  // holds a number instead of a text, and 56 points to the list of names.
  const void *e = table[2];
  expect_int_place(e, 0, 0x0206);
  EXPECT_STREQ(text_at(e, 8), "encryption_algorithm");
  EXPECT_STREQ(text_at(e, 16),
               "Encryption algorithm to use, aes_ctr is the recommended one.");
  EXPECT_EQ(field<const void *>(e, 24), nullptr);
  EXPECT_EQ(field<const void *>(e, 32), nullptr);
  // The variable holds a position in the name list read below, so 0 means list[0], aes_cbc.
  const auto *variable = field<const uint64_t *>(e, 40);
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(*variable, 0u) << "aes_cbc is the default";
  EXPECT_EQ(field<uint64_t>(e, 48), 0u);
  // The number of names is given twice, as the count 2 at the start and by the null that ends the
  // list. The two have to agree when a name is added.
  const void *names = field<const void *>(e, 56);
  expect_int_place(names, 0, 2);
  EXPECT_STREQ(text_at(names, 8), "");
  const char *const *list = field<const char *const *>(names, 16);
  EXPECT_STREQ(list[0], "aes_cbc");
  EXPECT_STREQ(list[1], "aes_ctr");
  EXPECT_EQ(list[2], nullptr);
  EXPECT_EQ(field<const void *>(names, 24), nullptr);
}

// The library is opened with dlopen and not through minihost, which would write its services into
// the slots. It must not be loaded already, since dlopen would then return the same copy with its
// slots as they are.
TEST(Library, SlotsHoldTheServiceVersionsUntilTheHostWritesThem) {
  void *handle = dlopen(KELDRA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_EQ(*static_cast<uintptr_t *>(dlsym(handle, "vq_crypt_service")),
            0x0100u);
  EXPECT_EQ(*static_cast<uintptr_t *>(dlsym(handle, "vq_print_error_service")),
            0x0100u);
  EXPECT_EQ(*static_cast<uintptr_t *>(dlsym(handle, "vq_sha1_service")),
            0x0101u);
  dlclose(handle);
}

// Collects what a shell command prints to standard output. If the command cannot be started the
// result is empty, and the exit status is not passed on, so callers must judge by the text. Lines
// longer than the buffer arrive in pieces and are joined again.
std::string output_of(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  char buffer[4096];
  while (p != nullptr && fgets(buffer, sizeof buffer, p) != nullptr)
    out += buffer;
  if (p != nullptr)
    pclose(p);
  return out;
}

// Comparing the whole sorted list catches an extra export as well as a missing one. Symbols the
// library merely imports are left out by --defined-only.
TEST(Library, ExportsOnlyTheHostsRecords) {
  const std::string listed = output_of(
      std::string("nm -D --defined-only ") + KELDRA_PLUGIN_PATH +
      " | awk '{print $3}' | sort");
  EXPECT_EQ(listed, "_brannic_plugin_declarations_\n"
                    "_brannic_plugin_interface_version_\n"
                    "_brannic_sizeof_struct_st_plugin_\n"
                    "keldra_plugin\n"
                    "vq_crypt_service\n"
                    "vq_print_error_service\n"
                    "vq_sha1_service\n");
}

TEST(Library, NeedsNoCryptoLibrary) {
  const std::string needed =
      output_of(std::string("readelf -d ") + KELDRA_PLUGIN_PATH);
  // This shows that readelf ran and printed the dependencies. Empty output would satisfy the two
  // checks after it.
  EXPECT_NE(needed.find("NEEDED"), std::string::npos);
  EXPECT_EQ(needed.find("libcrypto"), std::string::npos);
  EXPECT_EQ(needed.find("libssl"), std::string::npos);
}

} // namespace
} // namespace keldra_test
