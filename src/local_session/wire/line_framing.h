#pragma once
// The framing of every LAN session connection: one UTF-8 JSON text per line, ended by one line feed.
//
//   SessionLine first = co_await read_session_line(conn, kFirstLineMaxBytes);
//   if (!first.is_line()) co_return;                    // end of stream or a read error
//   bool sent = co_await write_line(conn, text, token);  // false: failed, timed out or cancelled

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/runtime.h"
#include "net/line_stream.h"

namespace gw::local_session {

// A line may hold at most this many bytes; the first line of a connection, read before its peer is
// admitted, at most the smaller limit. A longer line is a read error.
inline constexpr std::size_t kLineMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kFirstLineMaxBytes = std::size_t{64} << 10;

// How long one line write may stay blocked.
inline constexpr std::chrono::seconds kWriteLimit{2};

struct SessionLine {
  enum class Kind { Line, End, Error };
  Kind kind = Kind::End;
  std::string text;  // the line (Line), or why reading failed (Error)

  bool is_line() const { return kind == Kind::Line; }
};

// The next line without its terminator: a line feed is removed and then one carriage return before it;
// the bytes left when the stream ends are a line of their own, carriage return kept. Invalid UTF-8 and a
// line over `max_bytes` are read errors, after which the caller ends the connection.
rt::Task<SessionLine> read_session_line(net::LineStream& conn, std::size_t max_bytes);

// Writes `text` and its line feed in one write, within `limit`. False when the write failed, the limit
// ran out while it was blocked, or `token` fired (a write begun after that writes nothing). The cause
// is not kept: every caller ends the connection.
rt::Task<bool> write_line(net::LineStream& conn, std::string_view text, rt::CancellationToken token,
                          rt::Duration limit = kWriteLimit);

// Every LAN connection sends its lines at once rather than holding small writes back (a line feed left
// waiting for a delayed acknowledgement would bias every clock probe).
void configure_session_socket(net::LineStream& conn);

}  // namespace gw::local_session
