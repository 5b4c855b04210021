#pragma once
// A connection that carries one text per line, ended by a line feed: the framing of the LAN session and
// of the companion application. Reads are bounded (a line longer than the caller's limit is an error, and
// no more than that is ever held); a line goes out as its text and the line feed in one write.
//
//   GW_TRY(net::LineStream conn, co_await tcp.connect(master, 2s));
//   conn.set_no_delay(true);
//   GW_TRY_STATUS(co_await conn.write_line(hello, 2s));
//   net::LineRead first = co_await conn.read_line(64 * 1024);
//   if (!first.is_line()) co_return ...;           // end of stream, too long, or failed
//
// A read cancelled while it waits (a lost select, a time limit, an aborted task) loses no byte: the next
// read goes on from there. A write cut short by its time limit or a cancellation leaves the connection
// unusable for writing. One read and one write may be under way at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"
#include "net/address.h"
#include "net/byte_stream.h"

namespace gw::net {

// Text of a line longer than the reader's limit.
inline constexpr std::string_view kLineTooLong = "line too long";
// Text of a write refused because an earlier one was cut short.
inline constexpr std::string_view kWriteCutShort = "connection unusable after an unfinished write";

// What one read of a line gave.
class LineRead {
 public:
  enum class Kind { Line, End, TooLong, Failed };

  // The bytes before a line feed (terminated), or the bytes left when the stream ended without one.
  static LineRead line(std::string text, bool terminated) { return LineRead(Kind::Line, std::move(text), terminated); }
  // The stream ended with nothing left over.
  static LineRead end() { return LineRead(Kind::End, {}, false); }
  // More than the limit's bytes came before a line feed.
  static LineRead too_long() { return LineRead(Kind::TooLong, std::string(kLineTooLong), false); }
  // Reading failed: the system's text.
  static LineRead failed(std::string text) { return LineRead(Kind::Failed, std::move(text), false); }

  Kind kind() const { return kind_; }
  bool is_line() const { return kind_ == Kind::Line; }
  bool is_end() const { return kind_ == Kind::End; }
  bool is_too_long() const { return kind_ == Kind::TooLong; }
  bool is_failed() const { return kind_ == Kind::Failed; }

  // The line's bytes without the line feed (nothing else is removed: a carriage return before it stays).
  const std::string& text() const& { return text_; }
  std::string&& text() && { return std::move(text_); }
  // False for the final bytes of a stream that ended without a line feed.
  bool terminated() const { return terminated_; }
  // The failure's text (TooLong: kLineTooLong).
  const std::string& error_text() const { return text_; }

 private:
  LineRead(Kind k, std::string t, bool terminated) : kind_(k), text_(std::move(t)), terminated_(terminated) {}
  Kind kind_;
  std::string text_;
  bool terminated_;
};

class LineStream {
 public:
  // Bytes asked of the connection per read.
  static constexpr std::size_t kReadChunk = 8192;

  // Time limits are measured on `clock`.
  explicit LineStream(std::unique_ptr<ByteStream> bytes,
                      std::shared_ptr<const clock::Clock> clock = clock::system_clock());
  LineStream(LineStream&&) noexcept;
  LineStream& operator=(LineStream&&) noexcept;
  ~LineStream();

  // The next line. A line of more than `max_bytes` bytes before its line feed is TooLong as soon as that
  // many have arrived; each call may use its own limit (a first line can be held to less than later
  // ones). After End, TooLong or Failed every later read gives the same.
  rt::Task<LineRead> read_line(std::size_t max_bytes);
  // Drops whatever was read past the last line returned, so that nothing carries over to the next read.
  void discard_buffered();

  // Writes `text` and a line feed in one write, within `limit` measured on the stream's clock (failure
  // "deadline has elapsed", kind TimedOut). Other failures: the system's text, or kWriteCutShort after an
  // earlier write was cut short. The caller keeps line feeds out of `text`.
  rt::Task<Status> write_line(std::string_view text, rt::Duration limit);

  Status set_no_delay(bool on);
  void shutdown_send();
  void close();
  Endpoint local() const;
  Endpoint remote() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace gw::net
