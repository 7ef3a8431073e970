// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// The stand-in host's plugin loader: opens a plugin library the way a server
// does and drives it.
//
//   std::string error;
//   auto plugin = minihost::Plugin::load("build/keldra.so", error);
//   plugin->set("filename", "keys.txt", error);
//   if (plugin->init() == 0) { ...plugin->encryption()... plugin->deinit(); }
//
// load() checks the descriptor size and interface version, finds the
// descriptor by name, fills the service slots before anything else and sets
// every setting to its default. The Plugin keeps the host's copy of each text
// setting for as long as it lives, and closes the library when it goes.
// init(), deinit() and set() must not run while an operation of encryption()
// runs; the operations themselves may be called from any thread.
#ifndef KELDRA_MINIHOST_PLUGIN_LOADER_H
#define KELDRA_MINIHOST_PLUGIN_LOADER_H

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/plugin_interface.h"
#include "host/services.h"

namespace minihost {

// The service records a loaded plugin gets in its slots.
struct HostServices {
  CryptService *crypt;
  PrintErrorService *print_error;
  Sha1Service *sha1;
};

// The OpenSSL-backed services and the recording error log.
HostServices default_services();

class Plugin {
public:
  // Null, with a message in `error`, when the library cannot be used.
  static std::unique_ptr<Plugin> load(const std::string &path,
                                      std::string &error,
                                      const HostServices &services =
                                          default_services(),
                                      const std::string &name = "keldra");
  // For a program that cannot go on without the plugin: says why on stderr
  // and exits with status 1 when the library cannot be used.
  static std::unique_ptr<Plugin> load_or_exit(const std::string &path,
                                              const HostServices &services =
                                                  default_services());
  ~Plugin();
  Plugin(const Plugin &) = delete;
  Plugin &operator=(const Plugin &) = delete;

  // Sets a setting by name: a text setting to a copy of `value`, an
  // enumeration to the index of the name `value`. False, with a message, for
  // an unknown setting or a name the enumeration does not have.
  bool set(const std::string &name, std::string_view value,
           std::string &error);

  int init();
  int deinit();

  const PluginDescriptor &descriptor() const { return *descriptor_; }
  const EncryptionInterface &encryption() const {
    return *static_cast<const EncryptionInterface *>(descriptor_->info);
  }
  // The setting records, as the descriptor lists them.
  std::vector<void *> setting_records() const;
  // An exported symbol of the library, or null.
  void *symbol(const char *name) const;

private:
  Plugin(void *handle, PluginDescriptor *descriptor);
  bool set_default(void *record);

  struct SettingText {
    explicit SettingText(std::string_view text) : value(text) {}
    ~SettingText();
    std::string value;
  };

  void *handle_;
  PluginDescriptor *descriptor_;
  std::map<std::string, std::unique_ptr<SettingText>> texts_;
};

// Reads a setting record's kind from the low byte of its flags word.
int setting_type(const void *record);
const char *setting_name(const void *record);

} // namespace minihost

#endif // KELDRA_MINIHOST_PLUGIN_LOADER_H
