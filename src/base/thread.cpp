/*
 * Starts POSIX threads and keeps their names. start_thread packs the name and the function into a
 * heap block; the new thread takes it over in thread_entry, stores the full name in its
 * thread-local string, offers the OS a cut copy and runs the function. The returned core is later
 * given to a join or a detach.
 */
#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace gw {

namespace {

thread_local std::string t_thread_name;

struct StartBlock {
  std::string name;
  std::function<void()> run;
};

extern "C" void* thread_entry(void* arg) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  t_thread_name = block->name;
  if (!block->name.empty()) {
    // A refused name is not a start failure.
    (void)pthread_setname_np(pthread_self(), os_thread_name(block->name).c_str());
  }
  block->run();
  return nullptr;
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  constexpr size_t kLimit = 15;
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kLimit) return std::string(name);
  // With 14 ASCII bytes followed by a two-byte character, byte 15 is a continuation byte, so the
  // cut moves back to 14 and drops the whole character.
  size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return std::string(name.substr(0, cut));
}

const std::string& current_thread_name() { return t_thread_name; }

namespace detail {

Result<ThreadCore> start_thread(const ThreadOptions& options, std::function<void()> run) {
  static_assert(sizeof(pthread_t) <= sizeof(unsigned long));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return err("failed to spawn thread");
  if (options.stack_size > 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(options.stack_size, PTHREAD_STACK_MIN);
    // Rounds up to whole pages: with 4096-byte pages, 200000 becomes 200704.
    if (size % page != 0) size += page - size % page;
    if (pthread_attr_setstacksize(&attr, size) != 0) {
      pthread_attr_destroy(&attr);
      return err("failed to spawn thread");
    }
  }
  auto* block = new StartBlock{options.name, std::move(run)};
  pthread_t id;
  const int rc = pthread_create(&id, &attr, thread_entry, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the block over, so it is still owned here.
    delete block;
    return err("failed to spawn thread");
  }
  return ThreadCore{static_cast<unsigned long>(id), true};
}

void join_thread(ThreadCore& core) {
  // A thread may be joined or detached once; the cleared flag makes further calls do nothing.
  if (!core.joinable) return;
  pthread_join(static_cast<pthread_t>(core.id), nullptr);
  core.joinable = false;
}

void detach_thread(ThreadCore& core) {
  if (!core.joinable) return;
  pthread_detach(static_cast<pthread_t>(core.id));
  core.joinable = false;
}

std::string panic_text(const std::string& thread_name, std::exception_ptr e) {
  std::string text = "thread '" + (thread_name.empty() ? std::string("<unnamed>") : thread_name) + "' panicked";
  // Rethrown to reach what(); an exception not derived from std::exception adds no detail.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text += ": ";
    text += ex.what();
  } catch (...) {}
  return text;
}

}  // namespace detail
}  // namespace gw
