// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// What every change of this run shares, handed to each command that changes
// a file: how changes are kept and recorded, and the audit trail they are
// recorded in.
#ifndef KELDRA_TOOLS_CHANGE_CHANGE_CONTEXT_H
#define KELDRA_TOOLS_CHANGE_CHANGE_CONTEXT_H

#include <utility>

#include "tools/change/audit_trail.h"
#include "tools/change/change_policy.h"

namespace keldra_keys {

class ChangeContext {
public:
  explicit ChangeContext(ChangePolicy policy)
      : policy_(std::move(policy)), audit_(policy_) {}
  ChangeContext(const ChangeContext &) = delete;
  ChangeContext &operator=(const ChangeContext &) = delete;

  const ChangePolicy &policy() const { return policy_; }
  AuditTrail &audit() { return audit_; }

private:
  const ChangePolicy policy_;
  AuditTrail audit_;
};

} // namespace keldra_keys

#endif // KELDRA_TOOLS_CHANGE_CHANGE_CONTEXT_H
