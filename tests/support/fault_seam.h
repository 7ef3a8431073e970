// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// A seam for failing the plugin's calls of open, read, lseek, malloc, mmap
// and madvise on purpose. The test executable that links fault_seam.cpp defines those
// functions itself and exports them, so they take the place of the C
// library's for keldra.so; calls made from anywhere else go straight on.
// The shipped library knows nothing of it.
//
// Blocks that the plugin allocates, and pages that it maps, are tracked
// until it frees or unmaps them, and each is searched then for the secrets a
// test names.
#ifndef KELDRA_TESTS_SUPPORT_FAULT_SEAM_H
#define KELDRA_TESTS_SUPPORT_FAULT_SEAM_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace fault {

enum class Call { open, read, lseek, malloc, mmap, madvise, free };

// Whether malloc and free are taken over (not under a sanitizer, which owns
// them), and mmap, munmap and madvise (not under ThreadSanitizer).
bool heap_seam_available();
bool page_seam_available();

// Fails the nth call (from 1) of `call` made by keldra.so from now on, and
// with `and_later` every one after it too: with -1 and `error`, or, for
// read, with `short_by` bytes fewer than asked when `short_by` is not 0.
// Finds the plugin's code in memory, so it must be loaded.
void arm(Call call, int nth, int error, size_t short_by = 0,
         bool and_later = false);
void disarm();
// Whether the armed failure was made.
bool fired();

// Counts the plugin's calls of open from now on, and those without
// O_CLOEXEC: a descriptor that a child the host starts meanwhile, from
// another thread, would keep.
void watch_opens();
int plugin_opens();
int plugin_opens_kept_on_exec();

// At the nth call (from 1) of `call` made by keldra.so from now on, copies
// the stack from that call's frame up to `top`, a place in a frame of the
// test's: what the plugin's frames left there by then, for a search. Only
// free is watched so; free is never failed.
void snapshot_stack_at(Call call, int nth, const void *top);
const std::string &stack_snapshot();

// Blocks from the plugin's malloc that it has not freed, and pages it has
// mapped and not unmapped.
size_t live_plugin_blocks();
size_t live_plugin_pages();
// Bytes that no block the plugin frees may still hold; clear with {}.
void watch_for(const std::vector<std::string> &secrets);
// Tracks, until called again with false, the blocks of every caller in the
// process, not the plugin's alone: for code linked into the test itself.
void track_every_caller(bool every);
// Secrets found in freed blocks and unmapped pages since watch_for, and the
// blocks and mappings searched.
size_t secrets_found();
size_t blocks_searched();
size_t mappings_searched();

} // namespace fault

#endif // KELDRA_TESTS_SUPPORT_FAULT_SEAM_H
