/*
 * Drains a memory-mapped ring of stereo float frames at a sound card's pace and discards the
 * samples. ChannelReader::open checks the header before any object exists; the constructor then
 * starts the thread that runs until the destructor stops it. The write and read positions in the
 * shared header are running frame counts: their difference is what is buffered, and their
 * remainder by the capacity is the place in the ring. They are accessed through acquire and
 * release atomics because the writer shares the same memory.
 */
#include "channel_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/files.h"

namespace gw::companion {
namespace {

// The channel's header, as the reader contract gives it.
constexpr std::size_t kHeader = 128;
constexpr std::size_t kVersionAt = 4, kHeaderSizeAt = 8, kRateAt = 12, kChannelsAt = 16, kCapacityAt = 20;
// These three are 64-bit counters at multiples of 8, the alignment that the atomic access in load
// and store needs.
constexpr std::size_t kWriteAt = 32, kReadAt = 40, kUnderrunsAt = 56;

// Copying the bytes avoids reading the mapping through a pointer of another type.
std::uint32_t u32(const std::byte* base, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, base + at, sizeof v);
  return v;
}

}  // namespace

Result<std::unique_ptr<ChannelReader>> ChannelReader::open(const std::filesystem::path& path, std::uint32_t block) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return err("cannot open the audio channel: " + os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeader)) {
    ::close(fd);
    return err("the audio channel is too short");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The mapping stays valid after the descriptor is closed, so the reader keeps only the address
  // and size.
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return err("cannot map the audio channel: " + os_error_text(errno));
  auto* base = static_cast<std::byte*>(m);
  // Held in 64 bits so that 8 * capacity below cannot overflow. A frame is two 4-byte floats: a
  // capacity of 48000 needs 128 + 384000 = 384128 bytes.
  const std::uint64_t capacity = u32(base, kCapacityAt);
  const bool valid = std::memcmp(base, "GWAB", 4) == 0 && u32(base, kVersionAt) == 2 &&
                     u32(base, kHeaderSizeAt) == kHeader && u32(base, kChannelsAt) == 2 && capacity > 0 &&
                     u32(base, kRateAt) > 0 && size >= kHeader + 8 * capacity;
  if (!valid) {
    ::munmap(base, size);
    return err("the audio channel has an unknown format");
  }
  return std::unique_ptr<ChannelReader>(new ChannelReader(base, size, u32(base, kRateAt), block));
}

// A block of 0 becomes 256, since a period of zero would make run spin. The thread starts in the
// body, after every member is initialised.
ChannelReader::ChannelReader(std::byte* base, std::size_t size, std::uint32_t rate, std::uint32_t block)
    : base_(base), size_(size), rate_(rate), block_(block == 0 ? 256 : block), capacity_(u32(base, kCapacityAt)) {
  thread_ = std::thread([this] { run(); });
}

// The thread must be joined before the unmapping because it reads the ring. It checks the flag
// once per period, so this can wait about that long.
ChannelReader::~ChannelReader() {
  stop_.store(true);
  thread_.join();
  ::munmap(base_, size_);
}

std::uint64_t ChannelReader::load(std::size_t at) const {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + at)).load(std::memory_order_acquire);
}

void ChannelReader::store(std::size_t at, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + at)).store(value, std::memory_order_release);
}

double ChannelReader::fill() const {
  const std::uint64_t read = load(kReadAt), write = load(kWriteAt);
  return write > read ? static_cast<double>(write - read) / static_cast<double>(capacity_) : 0.0;
}

void ChannelReader::run() {
  using clock = std::chrono::steady_clock;
  const auto period =
      std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(double(block_) / rate_));
  auto next = clock::now();
  const auto* ring = reinterpret_cast<const float*>(base_ + kHeader);
  while (!stop_.load()) {
    // Adding to the previous deadline, not to the present time, keeps small wake-up delays from
    // adding up. At 48000 Hz a block of 256 is due every 5.33 ms.
    next += period;
    // A device that fell far behind (a descheduled process) starts again from now instead of racing.
    if (clock::now() - next > 20 * period) next = clock::now() + period;
    std::this_thread::sleep_until(next);
    // While held, neither the read position nor the underrun count moves.
    if (held_.load()) continue;
    // The write position first: it covers frames the engine finished writing.
    const std::uint64_t write = load(kWriteAt);
    const std::uint64_t read = load(kReadAt);
    // A block is taken whole or not at all: with read 1000, write 1200 and block 256, 1200 < 1256
    // counts as one underrun and the 200 frames stay.
    if (write < read + block_) {
      store(kUnderrunsAt, load(kUnderrunsAt) + 1);
      underruns_.fetch_add(1);
      continue;
    }
    // Volatile keeps the compiler from dropping the reads of the ring, whose sum nobody uses.
    volatile float sink = 0;
    for (std::uint64_t n = read; n < read + block_; ++n)
      sink = sink + ring[2 * (n % capacity_)] + ring[2 * (n % capacity_) + 1];
    // Stored only after the samples were read, so the writer does not see the space as free too
    // early.
    store(kReadAt, read + block_);
    pulled_.fetch_add(block_);
  }
}

}  // namespace gw::companion
