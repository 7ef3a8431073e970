// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
#include "minihost/plugin_loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "minihost/crypto_services.h"
#include "minihost/error_log.h"

namespace minihost {

namespace {

// Opens a plugin library, checks that this host can read it and drives one encryption plugin
// inside it. Plugin::load checks the library's symbols, descriptor size and interface version
// before it walks the descriptors for the wanted name; then it fills the service slots and gives
// each setting its default. Only then does the caller get a Plugin, to change settings and call
// init and deinit. The Plugin owns the library handle, and also the text copies that the plugin's
// own setting variables point into, so those must outlast the plugin's use of them.
bool all_zero(const void *p, size_t n) {
  const auto *bytes = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0)
      return false;
  return true;
}

// The cast is unchecked: T must be the symbol's real type. For a service slot T is itself a
// pointer type, so the result is the address of the slot.
template <typename T> T *find_symbol(void *handle, const char *name) {
  return static_cast<T *>(dlsym(handle, name));
}

// A plugin written against the same major interface version and a minor one
// no newer than ours can be used.
bool compatible(int plugin_version, int host_version) {
  // The high part is the major version, the low byte the minor. A host at 0x0104 takes 0x0103 but
  // refuses 0x0105 and 0x0203.
  return (plugin_version >> 8) == (host_version >> 8) &&
         (plugin_version & 0xFF) <= (host_version & 0xFF);
}

// Closes the library on each early return in load, until release hands the handle to the Plugin.
struct Closer {
  void operator()(void *handle) const {
    if (handle != nullptr)
      dlclose(handle);
  }
};

} // namespace

HostServices default_services() {
  return {crypt_service(), error_service(), sha1_service()};
}

int setting_type(const void *record) {
  // Each record starts with an int whose low byte is the type; higher bits are ignored here.
  return *static_cast<const int *>(record) & 0xFF;
}

const char *setting_name(const void *record) {
  // Every setting record has its name in the second field.
  return static_cast<const TextSetting *>(record)->name;
}

namespace {

// The plugin library's declarations, if it is one this host can read: the
// descriptor's size and the interface version as its own.
PluginDescriptor *declarations_of(void *handle, const std::string &path,
                                  std::string &error) {
  const int *descriptor_size =
      find_symbol<int>(handle, "_brannic_sizeof_struct_st_plugin_");
  const int *interface_version =
      find_symbol<int>(handle, "_brannic_plugin_interface_version_");
  auto *declarations =
      find_symbol<PluginDescriptor>(handle, "_brannic_plugin_declarations_");
  if (descriptor_size == nullptr || interface_version == nullptr ||
      declarations == nullptr) {
    error = "'" + path + "' is not a plugin library: its declarations are "
            "missing";
    return nullptr;
  }
  // The sizes must be equal because plugin_named steps through the array by this host's descriptor
  // size; any other size would misplace the second entry and the end marker.
  if (*descriptor_size != PLUGIN_DESCRIPTOR_SIZE) {
    error = "'" + path + "' declares plugins of " +
            std::to_string(*descriptor_size) + " bytes; this host reads " +
            std::to_string(PLUGIN_DESCRIPTOR_SIZE);
    return nullptr;
  }
  if (!compatible(*interface_version, PLUGIN_INTERFACE_VERSION)) {
    char text[96];
    snprintf(text, sizeof text,
             " uses plugin interface 0x%04X; this host speaks 0x%04X",
             *interface_version, PLUGIN_INTERFACE_VERSION);
    error = "'" + path + "'" + text;
    return nullptr;
  }
  return declarations;
}

// The encryption plugin declared as `name`, if this host can use it.
PluginDescriptor *plugin_named(PluginDescriptor *declarations,
                               const std::string &path,
                               const std::string &name, std::string &error) {
  PluginDescriptor *found = nullptr;
  // The array carries no count: a descriptor of zero bytes ends it. An entry that lacks only its
  // name is skipped and does not end the search.
  for (PluginDescriptor *d = declarations;
       !all_zero(d, sizeof(PluginDescriptor)); ++d) {
    if (d->name != nullptr && name == d->name) {
      found = d;
      break;
    }
  }
  if (found == nullptr) {
    error = "'" + path + "' declares no plugin named '" + name + "'";
    return nullptr;
  }
  // The type is checked before `info` is cast, as only an encryption plugin's info is an
  // EncryptionInterface. Just the major version is compared, so a newer minor one passes.
  if (found->type != PLUGIN_TYPE_ENCRYPTION || found->info == nullptr ||
      (static_cast<EncryptionInterface *>(found->info)->interface_version >>
       8) != (ENCRYPTION_INTERFACE_VERSION >> 8)) {
    error = "plugin '" + name + "' is not an encryption plugin this host "
            "can use";
    return nullptr;
  }
  return found;
}

// The services come first: nothing of the plugin may run without them.
void give_services(void *handle, const HostServices &services) {
  auto **crypt = find_symbol<CryptService *>(handle, "vq_crypt_service");
  auto **print_error =
      find_symbol<PrintErrorService *>(handle, "vq_print_error_service");
  auto **sha1 = find_symbol<Sha1Service *>(handle, "vq_sha1_service");
  // A library need not have every slot; one that is absent is passed over.
  if (crypt != nullptr)
    *crypt = services.crypt;
  if (print_error != nullptr)
    *print_error = services.print_error;
  if (sha1 != nullptr)
    *sha1 = services.sha1;
}

} // namespace

std::unique_ptr<Plugin> Plugin::load(const std::string &path,
                                     std::string &error,
                                     const HostServices &services,
                                     const std::string &name) {
  // RTLD_NOW makes unresolved symbols fail here and not at a later call. RTLD_LOCAL keeps the
  // plugin's symbols from resolving references in libraries loaded afterwards.
  std::unique_ptr<void, Closer> handle(
      dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!handle) {
    // Kept in a variable because dlerror clears its message once it is read.
    const char *why = dlerror();
    error = "Can't open plugin library '" + path + "': " +
            (why != nullptr ? why : "unknown error");
    return nullptr;
  }
  PluginDescriptor *declarations = declarations_of(handle.get(), path, error);
  if (declarations == nullptr)
    return nullptr;
  PluginDescriptor *found = plugin_named(declarations, path, name, error);
  if (found == nullptr)
    return nullptr;
  give_services(handle.get(), services);
  // From here the Plugin's destructor closes the library, also when a setting is refused below.
  std::unique_ptr<Plugin> plugin(new Plugin(handle.release(), found));
  for (void *record : plugin->setting_records()) {
    if (!plugin->set_default(record)) {
      error = std::string("plugin '") + name + "' has a setting '" +
              (setting_name(record) ? setting_name(record) : "?") +
              "' of a kind this host does not know";
      return nullptr;
    }
  }
  return plugin;
}

std::unique_ptr<Plugin> Plugin::load_or_exit(const std::string &path,
                                             const HostServices &services) {
  std::string error;
  auto plugin = load(path, error, services);
  if (!plugin) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  return plugin;
}

Plugin::Plugin(void *handle, PluginDescriptor *descriptor)
    : handle_(handle), descriptor_(descriptor) {}

// Does not call deinit; a caller that started the plugin must do so first. The descriptor and
// setting records lie in the library and must not be used afterwards. Members go after this body,
// so the setting texts are still there while the library closes.
Plugin::~Plugin() { dlclose(handle_); }

// A text setting's value may be a secret (the filekey setting): the host's
// copy is wiped before its memory goes.
Plugin::SettingText::~SettingText() {
  // Capacity, not size, so that bytes beyond the current end are wiped too. Unlike a plain memset,
  // explicit_bzero is not optimized away.
  explicit_bzero(&value[0], value.capacity());
}

std::vector<void *> Plugin::setting_records() const {
  std::vector<void *> records;
  // A plugin without settings may have a null list; otherwise a null pointer ends it.
  for (void **p = descriptor_->settings; p != nullptr && *p != nullptr; ++p)
    records.push_back(*p);
  return records;
}

void *Plugin::symbol(const char *name) const { return dlsym(handle_, name); }

bool Plugin::set_default(void *record) {
  switch (setting_type(record)) {
  case SETTING_TYPE_TEXT: {
    auto *text = static_cast<TextSetting *>(record);
    auto &copy = texts_[text->name];
    // A null default becomes empty text, so readers of the variable get a string and not a null
    // pointer.
    copy = std::make_unique<SettingText>(
        text->default_value != nullptr ? text->default_value : "");
    *text->variable = copy->value.c_str();
    return true;
  }
  case SETTING_TYPE_ENUM: {
    auto *choice = static_cast<EnumSetting *>(record);
    *choice->variable = choice->default_value;
    return true;
  }
  default:
    return false;
  }
}

bool Plugin::set(const std::string &name, std::string_view value,
                 std::string &error) {
  for (void *record : setting_records()) {
    if (name != setting_name(record))
      continue;
    if (setting_type(record) == SETTING_TYPE_TEXT) {
      auto *text = static_cast<TextSetting *>(record);
      auto copy = std::make_unique<SettingText>(value);
      *text->variable = copy->value.c_str();
      // Frees the previous copy only now that the variable points to the new one. A pointer the
      // plugin took from the variable earlier no longer holds.
      texts_[name] = std::move(copy);
      return true;
    }
    auto *choice = static_cast<EnumSetting *>(record);
    std::string known;
    // The match is exact and stores the index, not the text: with names "a" and "b", "b" stores 1.
    // For "c" the variable stays unchanged and the error lists "a, b".
    for (unsigned int i = 0; i < choice->names->count; ++i) {
      if (value == choice->names->names[i]) {
        *choice->variable = i;
        return true;
      }
      known += (i ? ", " : "") + std::string(choice->names->names[i]);
    }
    error = "Variable '" + name + "' can't be set to the value of '" +
            std::string(value) + "' (one of: " + known + ")";
    return false;
  }
  error = "unknown setting '" + name + "'";
  return false;
}

// The plugin's status is returned as it is, and no record is kept that init ran; pairing it with
// deinit is up to the caller.
int Plugin::init() { return descriptor_->init(descriptor_); }
int Plugin::deinit() { return descriptor_->deinit(descriptor_); }

} // namespace minihost
