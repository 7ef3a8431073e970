// The load as a whole: where the file key comes from, the line loop, and the
// test for the system key.
#include "parser/parser.h"

#include <cstring>

#include "parser/reports.h"

namespace keldra {

namespace {
constexpr char FILE_KEY_PREFIX[] = "FILE:";
constexpr size_t FILE_KEY_PREFIX_LENGTH = sizeof FILE_KEY_PREFIX - 1;
} // namespace

bool Parser::parse(KeyStore *store) {
  // strncmp stops at the text's NUL, so a shorter text never matches; the
  // comparison is case-sensitive, so "file:" is taken as the file key itself.
  if (strncmp(filekey, FILE_KEY_PREFIX, FILE_KEY_PREFIX_LENGTH) == 0) {
    char secret[MAX_SECRET_SIZE + 1];
    ScopedWipe wipe_secret(secret, sizeof secret);
    if (read_filekey(filekey + FILE_KEY_PREFIX_LENGTH, secret))
      return true;
    return parse_file(store, secret);
  }
  return parse_file(store, filekey);
}

bool Parser::parse_file(KeyStore *store, const char *secret) {
  HeapBlock text = read_and_decrypt_file(secret);
  if (!text)
    return true;

  keyentry record; // reused for every line, as each line overwrites it
  ScopedWipe wipe_record(&record, sizeof record);

  // A hint for the store: 64 bytes a line is about what 32-byte keys take.
  store->reserve(text.size() / 64);
  text_limit_ = text.data() + text.size();

  bool failed = false;
  const char *cursor = text.data();
  while (*cursor != '\0') {
    ++line_number;
    const int result = parse_line(&cursor, &record);
    if (result < 0) {
      failed = true;
      break;
    }
    if (result == 0 && !store->insert_or_replace(record)) {
      report_out_of_memory(sizeof record);
      failed = true;
      break;
    }
  }
  text_limit_ = nullptr;
  text.reset();

  // The store is put in order whether or not the load got through, so that
  // the keys stored before a failure can still be searched.
  const size_t entries = store->count();
  if (!store->settle() && !failed) {
    report_out_of_memory(entries * sizeof record);
    failed = true;
  }
  if (failed)
    return true;

  if (store->count() == 0 || !store->is_present(SYSTEM_KEY_ID)) {
    report_error("System key id 1 is missing", 0);
    return true;
  }
  return false;
}

void Parser::report_error(const char *message, size_t offset) {
  vq_print_error_service->error_by_format(
      HOST_ERROR_READ, "%s at %s line %u, column %zu", HOST_REPORT_LOG,
      message, filename, static_cast<unsigned int>(line_number), offset + 1);
}

} // namespace keldra
