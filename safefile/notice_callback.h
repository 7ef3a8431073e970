// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// How a step of this layer hands on what a person should know while it
// runs (who holds a lock it waits for, what a killed run left that it
// removed): the caller decides where that goes.
#ifndef KELDRA_SAFEFILE_NOTICE_CALLBACK_H
#define KELDRA_SAFEFILE_NOTICE_CALLBACK_H

#include <functional>
#include <string>

namespace safefile {

using Notice = std::function<void(const std::string &)>;

} // namespace safefile

#endif // KELDRA_SAFEFILE_NOTICE_CALLBACK_H
