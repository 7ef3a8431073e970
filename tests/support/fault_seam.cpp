// SPDX-FileCopyrightText: 2026 The Keldra developers
// SPDX-License-Identifier: Apache-2.0
// This file defines read() and the other calls it fails on purpose; the C
// library's fortified inline wrappers of them would be second definitions.
#undef _FORTIFY_SOURCE
#include "tests/support/fault_seam.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELDRA_HEAP_SEAM 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELDRA_HEAP_SEAM 0
#endif
#endif
#ifndef KELDRA_HEAP_SEAM
#define KELDRA_HEAP_SEAM 1
#endif
// ThreadSanitizer maps its own memory through mmap before anything here can
// answer: the pages are the C library's alone there.
#if defined(__SANITIZE_THREAD__)
#define KELDRA_PAGE_SEAM 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELDRA_PAGE_SEAM 0
#endif
#endif
#ifndef KELDRA_PAGE_SEAM
#define KELDRA_PAGE_SEAM 1
#endif

extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);
extern "C" void *__libc_calloc(size_t, size_t);

namespace fault {

namespace {

// The start is part of the range, the end is not.
struct Range {
  uintptr_t start, end;
};

struct State {
  Range code[8] = {};
  int ranges = 0;
  bool armed = false;
  Call call = Call::open;
  int nth = 0;
  int seen = 0;
  int error = 0;
  size_t short_by = 0;
  bool and_later = false;
  bool fired = false;

  // The plugin's live blocks. A load has a handful at a time.
  static constexpr int MAX_BLOCKS = 4096;
  bool every_caller = false;
  void *blocks[MAX_BLOCKS] = {};
  size_t sizes[MAX_BLOCKS] = {};
  size_t live = 0;

  // The plugin's mapped pages: a load has a few at a time.
  static constexpr int MAX_MAPPINGS = 64;
  uintptr_t mapped[MAX_MAPPINGS] = {};
  size_t mapped_sizes[MAX_MAPPINGS] = {};
  size_t live_pages = 0;

  // The stack snapshot to take: at the nth call of `snap_call`.
  Call snap_call = Call::open;
  int snap_nth = 0;
  int snap_seen = 0;
  uintptr_t snap_top = 0;
  std::string snapshot;

  std::vector<std::string> secrets;
  size_t found = 0;
  size_t searched = 0;
  size_t mappings_searched = 0;

  // The plugin's opens since watch_opens(), and those a child could inherit.
  int opens = 0;
  int opens_kept_on_exec = 0;
};

State state;
// Recursive because work done under the lock can allocate: watch_for copies strings while holding
// it, which enters malloc below and locks again on the same thread.
std::recursive_mutex lock;

// A callback for dl_iterate_phdr, where a result other than 0 ends the walk. The library is known
// by the last nine characters of its path, hence the length check before stepping back by 9. Only
// its executable segments are kept, as return addresses point into code.
int find_plugin(dl_phdr_info *info, size_t, void *) {
  const char *name = info->dlpi_name;
  const size_t n = strlen(name);
  if (n < 9 || strcmp(name + n - 9, "keldra.so") != 0)
    return 0;
  for (int i = 0; i < info->dlpi_phnum && state.ranges < 8; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
      state.code[state.ranges++] = {info->dlpi_addr + ph.p_vaddr,
                                    info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
  }
  return 1;
}

bool from_plugin(const void *return_address) {
  const auto a = reinterpret_cast<uintptr_t>(return_address);
  for (int i = 0; i < state.ranges; ++i)
    if (a >= state.code[i].start && a < state.code[i].end)
      return true;
  return false;
}

// True when this call of the plugin's is the one to fail.
bool should_fail(Call call, const void *return_address) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (!state.armed || state.call != call || !from_plugin(return_address))
    return false;
  if (++state.seen != state.nth && !(state.and_later && state.seen > state.nth))
    return false;
  state.fired = true;
  return true;
}

// Takes the snapshot when this is the call for it. The copy goes into room
// made before, so that it calls nothing that could write over the stack.
void maybe_snapshot(Call call, const void *return_address, const void *frame) {
  if (state.snap_nth == 0) // every free of the process comes here
    return;
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (state.snap_nth == 0 || state.snap_call != call ||
      !from_plugin(return_address) || ++state.snap_seen != state.snap_nth)
    return;
  state.snap_nth = 0;
  const auto from = reinterpret_cast<uintptr_t>(frame);
  if (from < state.snap_top) {
    const size_t n = std::min<size_t>(state.snap_top - from,
                                      state.snapshot.capacity());
    state.snapshot.assign(reinterpret_cast<const char *>(from), n);
  }
}

// RTLD_NEXT finds the definition behind this one in the search order. Calling the function by name
// would lead back into the wrapper.
template <typename F> F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

bool heap_seam_available() { return KELDRA_HEAP_SEAM != 0; }
bool page_seam_available() { return KELDRA_PAGE_SEAM != 0; }

void arm(Call call, int nth, int error, size_t short_by, bool and_later) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  state.ranges = 0;
  dl_iterate_phdr(find_plugin, nullptr);
  state.armed = true;
  state.call = call;
  state.nth = nth;
  state.seen = 0;
  state.error = error;
  state.short_by = short_by;
  state.and_later = and_later;
  state.fired = false;
}

// Leaves fired as it is, so a test can still ask afterwards whether the fault struck.
void disarm() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  state.armed = false;
}

bool fired() { return state.fired; }

void watch_opens() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  state.ranges = 0;
  dl_iterate_phdr(find_plugin, nullptr);
  state.opens = 0;
  state.opens_kept_on_exec = 0;
}

int plugin_opens() { return state.opens; }
int plugin_opens_kept_on_exec() { return state.opens_kept_on_exec; }

void snapshot_stack_at(Call call, int nth, const void *top) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  state.ranges = 0;
  dl_iterate_phdr(find_plugin, nullptr);
  state.snapshot.clear();
  state.snapshot.reserve(256 * 1024);
  state.snap_call = call;
  state.snap_nth = nth;
  state.snap_seen = 0;
  state.snap_top = reinterpret_cast<uintptr_t>(top);
}

const std::string &stack_snapshot() { return state.snapshot; }

size_t live_plugin_blocks() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return state.live;
}

// The ranges are looked up here too, because malloc uses them to pick the blocks to track even
// when no fault is armed. Both counters start again from zero.
void watch_for(const std::vector<std::string> &secrets) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  state.ranges = 0;
  dl_iterate_phdr(find_plugin, nullptr);
  state.secrets = secrets;
  state.found = 0;
  state.searched = 0;
}

// Widens only the tracking of blocks. Injected faults still strike calls from the plugin alone.
void track_every_caller(bool every) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  state.every_caller = every;
}

size_t live_plugin_pages() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return state.live_pages;
}

size_t secrets_found() { return state.found; }
size_t blocks_searched() { return state.searched; }
size_t mappings_searched() { return state.mappings_searched; }

namespace {

void search(const void *bytes, size_t size) {
  for (const std::string &secret : state.secrets)
    if (!secret.empty() && memmem(bytes, size, secret.data(), secret.size()))
      ++state.found;
}

// The plugin's pages from `start` for `size` bytes are unmapped: searched
// first, and the mapping they belong to shrinks or goes.
void unmapping(uintptr_t start, size_t size) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (int i = 0; i < state.MAX_MAPPINGS; ++i) {
    const uintptr_t from = state.mapped[i];
    const uintptr_t to = from + state.mapped_sizes[i];
    if (from == 0 || start < from || start >= to)
      continue;
    const size_t gone = start + size < to ? size : to - start;
    ++state.mappings_searched;
    search(reinterpret_cast<const void *>(start), gone);
    if (start == from && gone == state.mapped_sizes[i]) {
      state.mapped[i] = 0;
      --state.live_pages;
    } else if (start + gone == to) {
      state.mapped_sizes[i] -= gone; // the tail given back
    }
    return;
  }
}

} // namespace

} // namespace fault

using fault::Call;
using fault::state;

extern "C" {

int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (fault::from_plugin(__builtin_return_address(0))) {
    std::lock_guard<std::recursive_mutex> guard(fault::lock);
    ++state.opens;
    if ((flags & O_CLOEXEC) == 0)
      ++state.opens_kept_on_exec;
  }
  if (fault::should_fail(Call::open, __builtin_return_address(0))) {
    errno = state.error;
    return -1;
  }
  static auto next = fault::real<int (*)(const char *, int, ...)>("open");
  return next(path, flags, mode);
}

ssize_t read(int fd, void *buffer, size_t count) {
  static auto next = fault::real<ssize_t (*)(int, void *, size_t)>("read");
  if (fault::should_fail(Call::read, __builtin_return_address(0))) {
    // A short read is real but asks for less: with a count of 100 and short_by 30, at most 70
    // bytes arrive. If short_by is 0 or more than the count, the call fails with the armed error
    // instead.
    if (state.short_by != 0 && state.short_by <= count)
      return next(fd, buffer, count - state.short_by);
    errno = state.error;
    return -1;
  }
  return next(fd, buffer, count);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (fault::should_fail(Call::lseek, __builtin_return_address(0))) {
    errno = state.error;
    return -1;
  }
  static auto next = fault::real<off_t (*)(int, off_t, int)>("lseek");
  return next(fd, offset, whence);
}

#if KELDRA_PAGE_SEAM
// Mapped pages come from the kernel zeroed: only what the plugin wrote is in
// them when they go.
void *mmap(void *address, size_t length, int protection, int flags, int fd,
           off_t offset) {
  static auto next =
      fault::real<void *(*)(void *, size_t, int, int, int, off_t)>("mmap");
  const void *caller = __builtin_return_address(0);
  if (fault::should_fail(Call::mmap, caller)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void *p = next(address, length, protection, flags, fd, offset);
  if (p != MAP_FAILED && fault::from_plugin(caller)) {
    std::lock_guard<std::recursive_mutex> guard(fault::lock);
    for (int i = 0; i < state.MAX_MAPPINGS; ++i) {
      if (state.mapped[i] == 0) {
        state.mapped[i] = reinterpret_cast<uintptr_t>(p);
        state.mapped_sizes[i] = length;
        ++state.live_pages;
        break;
      }
    }
  }
  return p;
}

int munmap(void *address, size_t length) {
  static auto next = fault::real<int (*)(void *, size_t)>("munmap");
  if (fault::from_plugin(__builtin_return_address(0)))
    fault::unmapping(reinterpret_cast<uintptr_t>(address), length);
  return next(address, length);
}

int madvise(void *address, size_t length, int advice) {
  static auto next = fault::real<int (*)(void *, size_t, int)>("madvise");
  if (fault::should_fail(Call::madvise, __builtin_return_address(0))) {
    errno = state.error;
    return -1;
  }
  return next(address, length, advice);
}
#endif

#if KELDRA_HEAP_SEAM
// No secret and no hex digit: what a tracked block holds before it is written.
constexpr unsigned char POISON = 0xA5;

namespace fault {
namespace {
void track_block(void *p, size_t size) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  for (int i = 0; i < state.MAX_BLOCKS; ++i) {
    if (state.blocks[i] == nullptr) {
      state.blocks[i] = p;
      state.sizes[i] = size;
      ++state.live;
      break;
    }
  }
}
} // namespace
} // namespace fault

void *malloc(size_t size) {
  const void *caller = __builtin_return_address(0);
  if (fault::should_fail(Call::malloc, caller))
    return nullptr;
  void *p = __libc_malloc(size);
  if (p != nullptr && (state.every_caller || fault::from_plugin(caller))) {
    // A reused block holds whatever its last owner left, the test's own
    // unwiped strings among them, and a block is seldom written in full (the
    // index leaves its alignment slack alone). Filled here, a tracked block
    // holds at its free only what its owner wrote into it.
    memset(p, POISON, size);
    fault::track_block(p, size);
  }
  return p;
}

// A compiler may turn a malloc and a memset of zeros into calloc: the same
// seam, with the zeros it promises.
void *calloc(size_t count, size_t size) {
  const void *caller = __builtin_return_address(0);
  if (fault::should_fail(Call::malloc, caller))
    return nullptr;
  void *p = __libc_calloc(count, size);
  if (p != nullptr && (state.every_caller || fault::from_plugin(caller)))
    fault::track_block(p, count * size);
  return p;
}

void free(void *p) {
  fault::maybe_snapshot(Call::free, __builtin_return_address(0),
                        __builtin_frame_address(0));
  if (p != nullptr) {
    std::lock_guard<std::recursive_mutex> guard(fault::lock);
    for (int i = 0; i < state.MAX_BLOCKS; ++i) {
      if (state.blocks[i] != p)
        continue;
      ++state.searched;
      fault::search(p, state.sizes[i]);
      state.blocks[i] = nullptr;
      --state.live;
      break;
    }
  }
  __libc_free(p);
}
#endif

} // extern "C"
