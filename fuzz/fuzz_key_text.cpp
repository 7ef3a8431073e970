// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as key file text, straight into the plugin core's parser,
// held to a plain second reading of the grammar: the same verdict, the same
// report (reason, line, column), and on success the same keys under the same
// ids, the last line of an id winning.
#include <cstring>
#include <vector>

#include "core/parser.h"
#include "fuzz/reference_key_text.h"
#include "fuzz/oracle.h"
#include "minihost/error_log.h"

using fuzz_oracle::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Larger texts than a key file may be are refused before the parser sees
  // them, and the fuzzer's time is better spent inside the limit.
  if (size > keldra::MAX_KEY_FILE_SIZE)
    size = keldra::MAX_KEY_FILE_SIZE;
  const std::string text(reinterpret_cast<const char *>(data), size);

  minihost::clear_reports();
  keldra::KeyStore store;
  keldra::Parser parser("fuzz.txt", "");
  const bool failed = parser.parse_text(&store, text.data(), text.size());
  const auto reports = minihost::reports();
  const fuzz_reference::Outcome expected = fuzz_reference::read_key_text(text);

  check(failed == expected.failed, "the verdict of the grammar");
  if (failed) {
    check(reports.size() == 1, "a failed load reports exactly once");
    const auto &args = reports[0].args;
    check(args.size() == 4 &&
              std::get<std::string>(args[0]) == expected.reason &&
              std::get<unsigned int>(args[2]) == expected.line &&
              std::get<unsigned long>(args[3]) == expected.column,
          "the reason, line and column of the grammar");
    return 0;
  }
  check(reports.empty(), "a successful load reports nothing");
  check(store.count() == expected.keys.size(), "one entry for each id");
  auto want = expected.keys.begin();
  for (const keldra::keyentry &entry : store) {
    check(entry.id == want->first, "ids ascending, as the grammar has them");
    check(entry.length == want->second.size() &&
              memcmp(entry.key, want->second.data(), entry.length) == 0,
          "the key of the id's last line");
    const keldra::keyentry *found = store.find(entry.id);
    check(found != nullptr && found->id == entry.id &&
              found->length == entry.length &&
              memcmp(found->key, entry.key, entry.length) == 0,
          "every id found by the index, with its key");
    // The groups of a lookup, and beside them a record for each block whose
    // tag is the id's block's: one, and seldom another.
    check(store.probes_for(entry.id) <= 2 * keldra::KeyIndex::MAX_PROBES,
          "a few places read to find an id");
    // Its neighbours, where the text has none, are not found.
    for (const uint32_t near : {entry.id - 1, entry.id + 1})
      if (near != 0 && expected.keys.count(near) == 0)
        check(store.find(near) == nullptr &&
                  store.probes_for(near) <= 2 * keldra::KeyIndex::MAX_PROBES,
              "an absent id not found, in a few places read");
    ++want;
  }
  return 0;
}
