// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// Text for systemd unit files: which unit names a drop-in can be for, and
// how a path is written so that systemd reads back exactly that path, in
// an Exec line (quotes, C escapes, no $ expansion, no % specifier) or in a
// setting that takes it whole (% doubled).
#ifndef KELDRA_TOOLS_UNIT_FILE_TEXT_H
#define KELDRA_TOOLS_UNIT_FILE_TEXT_H

#include <string>

namespace keldra_keys {

// The service that `given` names ("srv" is "srv.service"), in `unit`. False
// with a message for a name systemd would not take, another kind of unit,
// or a template, whose instances each have a credentials folder of their
// own.
bool service_unit_name(const std::string &given, std::string &unit,
                       std::string &error);

// Whether `path` can go into a unit file so that systemd reads back that
// very path, in an Exec line and in a setting; the path to write, with
// "//" and "/./" made one "/" (systemd ignores a credential whose path has
// them), in `written`. False with a message that names `what` for a path
// systemd would read otherwise: not absolute, with "..", with a character
// it gives a meaning there (\ continues a line or escapes, " and ' quote,
// $ is a variable or stays doubled in a program's name, a control
// character or a byte that is no UTF-8 breaks the line), or with a blank or
// a "/" at its end.
bool unit_path(const std::string &path, const std::string &what,
               std::string &written, std::string &error);

// One word of an Exec line that systemd splits back into `word`, a path
// unit_path() took: bare when it is plain, else quoted; %% for %.
std::string exec_word(const std::string &word);

// A value for a setting that takes its text whole: % doubled.
std::string setting_value(const std::string &text);

} // namespace keldra_keys

#endif // KELDRA_TOOLS_UNIT_FILE_TEXT_H
