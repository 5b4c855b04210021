/*
 * Maps raw stereo float files read-only and keeps a shrinking file from ending the process.
 * map_file() leads into map_fd(), which records the new range in a fixed table; the SIGBUS handler
 * looks a faulting address up there and swaps the rest of that range for zero pages. The
 * destructor takes the range out of the table before unmapping, then deletes the file. The
 * page-based touch and release calls also add to counters kept per mapping and for the whole
 * process.
 */
#include "audio/decode/mapped_pcm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/files.h"

namespace gw::audio {

namespace {

// Mappings whose faults read as silence: begin and end addresses, 0 = a free slot. Read by the signal handler,
// so lock-free and fixed in size.
constexpr size_t kGuardSlots = 4096;
struct GuardSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
};
std::array<GuardSlot, kGuardSlots> g_guards;
constexpr uintptr_t kClaimed = 1;
struct sigaction g_previous{};

void forward_to_previous(int sig, siginfo_t* info, void* context) {
  // SA_SIGINFO decides which member of the handler union is valid, so it is tested before either
  // one is read. An ignored SIGBUS takes the default path too.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) return g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    return g_previous.sa_handler(sig);
  }
  // Default action: returning re-runs the faulting access, which now ends the process as it would have.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
}

// Returning after a successful mmap re-runs the faulting read, which then finds zeros. With
// 4096-byte pages, a range 0x5000 to 0x9000 and a fault at 0x7010, pages 0x7000 and 0x8000 turn
// silent while 0x5000 and 0x6000 still show the file.
void on_bus_error(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardSlot& slot : g_guards) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    // Skips free slots (0) and slots still being filled (kClaimed), whose end may not be written
    // yet.
    if (begin <= kClaimed || addr < begin) continue;
    const uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (addr >= end) continue;
    // The file ends before this page: the rest of the mapping becomes zero pages, read-only as before.
    const uintptr_t page = addr & ~(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
    void* mapped =
        ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (mapped != MAP_FAILED) return;
    break;
  }
  forward_to_previous(sig, info, context);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_sigaction = on_bus_error;
    // SA_ONSTACK uses the thread's alternate signal stack if it has one; SA_NODEFER leaves SIGBUS
    // unblocked while the handler runs.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous);
  });
}

// Returns false when all 4096 slots are taken; faults in that mapping then go to the previous
// handler.
bool guard(const void* data, size_t bytes) {
  install_handler();
  const auto begin = reinterpret_cast<uintptr_t>(data);
  for (GuardSlot& slot : g_guards) {
    // Reset for each slot, because a failed exchange overwrites it with the value it found.
    uintptr_t free = 0;
    if (slot.begin.load(std::memory_order_relaxed) != 0) continue;
    // Claimed with a marker no mapping starts at, then the end, then the begin: a handler that sees the
    // begin also sees its end.
    if (!slot.begin.compare_exchange_strong(free, kClaimed, std::memory_order_acq_rel)) continue;
    slot.end.store(begin + bytes, std::memory_order_release);
    slot.begin.store(begin, std::memory_order_release);
    return true;
  }
  return false;
}

// Clearing begin is enough to free the slot: the old end is not read while begin is 0, and the
// next claim overwrites it before publishing a new begin.
void unguard(const void* data) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  for (GuardSlot& slot : g_guards) {
    uintptr_t expected = begin;
    if (slot.begin.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  }
}

size_t page_size() {
  static const auto size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

struct Totals {
  std::atomic<uint64_t> read_calls{0}, read_bytes{0}, release_calls{0}, release_bytes{0};
} g_paging;

// Serves both the process totals and a mapping's own counters, which share field names. The four
// loads are separate, so a snapshot taken during an update can mix old and new values.
template <class C>
PagingCounts counts_of(const C& c) {
  return {c.read_calls.load(std::memory_order_relaxed), c.read_bytes.load(std::memory_order_relaxed),
          c.release_calls.load(std::memory_order_relaxed), c.release_bytes.load(std::memory_order_relaxed)};
}

template <class C>
void count_read(C& c, uint64_t pages) {
  c.read_calls.fetch_add(1, std::memory_order_relaxed);
  c.read_bytes.fetch_add(pages * page_size(), std::memory_order_relaxed);
}

template <class C>
void count_release(C& c, uint64_t pages) {
  c.release_calls.fetch_add(1, std::memory_order_relaxed);
  c.release_bytes.fetch_add(pages * page_size(), std::memory_order_relaxed);
}

}  // namespace

PagingCounts paging_counts() { return counts_of(g_paging); }

PagingCounts MappedPcm::paging() const { return counts_of(paging_); }

Result<std::shared_ptr<const MappedPcm>> MappedPcm::map_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may change errno.
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  // A frame is 8 bytes and a partial one at the end is not counted: a 20-byte file gives 2 frames.
  // The mapping stays valid after the descriptor is closed.
  auto mapped = map_fd(fd, path, static_cast<uint64_t>(st.st_size) / (2 * sizeof(float)));
  ::close(fd);
  return mapped;
}

Result<std::shared_ptr<const MappedPcm>> MappedPcm::map_fd(int fd, const std::filesystem::path& path, uint64_t frames,
                                                           std::shared_ptr<const void> owner) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return err(os_error_text(errno));
  auto bytes = static_cast<uint64_t>(st.st_size);
  if (bytes < 2 * sizeof(float)) return err("PCM file holds no frame");
  // Dividing the size instead of multiplying the frame count avoids overflow on a huge count.
  if (frames > bytes / (2 * sizeof(float))) return err("PCM file is shorter than its frame count");
  void* addr = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return err(os_error_text(errno));
  // A full guard table is not an error: the mapping is still returned, and the flag tells the
  // destructor there is no slot to free.
  const bool guarded = guard(addr, static_cast<size_t>(bytes));
  return std::shared_ptr<const MappedPcm>(new MappedPcm(static_cast<const float*>(addr), static_cast<size_t>(bytes),
                                                        frames, path, std::move(owner), guarded));
}

MappedPcm::~MappedPcm() {
  if (map_bytes_ != 0) {
    // Must come before munmap(): once unmapped, the addresses can be reused, and a slot left
    // behind would make the handler put zero pages over someone else's memory.
    if (guarded_) unguard(data_);
    ::munmap(const_cast<float*>(data_), map_bytes_);
    // The error_code overload keeps a failed removal from throwing out of the destructor. owner_
    // is released after this body, so the folder is still held while the file is removed.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

void MappedPcm::will_need(uint64_t first_frame, uint64_t frames) const {
  if (map_bytes_ == 0 || first_frame >= frames_) return;
  // Clamped by subtraction so that a huge count cannot overflow: of 1000 frames, asking for 500
  // from frame 900 gives 100.
  const uint64_t count = std::min(frames, frames_ - first_frame);
  // madvise() needs a page-aligned start, so this rounds down: frame 600 begins at byte 4800,
  // which becomes 4096 with 4096-byte pages.
  const auto from = reinterpret_cast<uintptr_t>(data_ + 2 * first_frame) & ~(page_size() - 1);
  const auto to = reinterpret_cast<uintptr_t>(data_ + 2 * (first_frame + count));
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_WILLNEED);
}

void MappedPcm::touch(uint64_t first_frame, uint64_t frames) const {
  if (map_bytes_ == 0 || first_frame >= frames_) return;
  const uint64_t count = std::min(frames, frames_ - first_frame);
  // volatile keeps the compiler from dropping reads whose result is unused.
  const auto* bytes = reinterpret_cast<const volatile unsigned char*>(data_);
  const size_t from = static_cast<size_t>(first_frame) * 8;
  const size_t to = static_cast<size_t>(first_frame + count) * 8;
  // Starts at the page holding the first byte: frames 500 to 1099 cover bytes 4000 to 8799, so
  // with 4096-byte pages it reads at 0, 4096 and 8192.
  for (size_t at = from - from % page_size(); at < to; at += page_size()) (void)bytes[at];
}

// Rounds up, so a partly filled last page counts: 4097 bytes make 2 pages of 4096.
uint64_t MappedPcm::page_count() const { return map_bytes_ == 0 ? 0 : (map_bytes_ + page_size() - 1) / page_size(); }

uint64_t MappedPcm::page_of(uint64_t frame) const { return frame * 2 * sizeof(float) / page_size(); }

void MappedPcm::will_need_pages(uint64_t first, uint64_t end) const {
  // Audio held in memory has a page count of 0, so the range comes out empty and nothing is
  // advised.
  end = std::min(end, page_count());
  if (first >= end) return;
  ::madvise(const_cast<float*>(data_) + first * page_size() / sizeof(float), (end - first) * page_size(),
            MADV_WILLNEED);
}

void MappedPcm::touch_pages(uint64_t first, uint64_t end) const {
  end = std::min(end, page_count());
  if (first >= end) return;
  // Counts whole pages as asked for, before any read and even if they are already resident.
  count_read(g_paging, end - first);
  count_read(paging_, end - first);
  // One call maps the whole range, far cheaper than a fault per page; a system without it, or a file that
  // shrank (the guard's silence takes over), reads page by page.
  if (::madvise(const_cast<float*>(data_) + first * page_size() / sizeof(float), (end - first) * page_size(),
                MADV_POPULATE_READ) == 0) {
    return;
  }
  const auto* bytes = reinterpret_cast<const volatile unsigned char*>(data_);
  for (uint64_t p = first; p < end; ++p) (void)bytes[p * page_size()];
}

void MappedPcm::release_pages(uint64_t first, uint64_t end) const {
  end = std::min(end, page_count());
  if (first >= end) return;
  count_release(g_paging, end - first);
  count_release(paging_, end - first);
  ::madvise(const_cast<float*>(data_) + first * page_size() / sizeof(float), (end - first) * page_size(),
            MADV_DONTNEED);
}

}  // namespace gw::audio
