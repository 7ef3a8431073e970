#include "plugin/lifecycle.h"

#include "parser/parser.h"
#include "plugin/key_store.h"
#include "plugin/settings.h"

namespace keldra {

int keldra_plugin_init(void *) noexcept {
  // A host may leave filekey null rather than empty; both mean no file key.
  Parser parser(filename, filekey != nullptr ? filekey : "");
  return parser.parse(&keys) ? 1 : 0;
}

int keldra_plugin_deinit(void *) noexcept {
  keys.clear();
  return 0;
}

} // namespace keldra
