/*
 * Sits between the raw line stream and the session code, reducing the outcomes of a read to line,
 * end or error, and those of a write to a bool.
 */
#include "local_session/wire/line_framing.h"

#include <utility>

#include "base/utf8.h"

namespace gw::local_session {

rt::Task<SessionLine> read_session_line(net::LineStream& conn, std::size_t max_bytes) {
  net::LineRead read = co_await conn.read_line(max_bytes);
  switch (read.kind()) {
    case net::LineRead::Kind::End:
      co_return SessionLine{SessionLine::Kind::End, {}};
    case net::LineRead::Kind::TooLong:
    case net::LineRead::Kind::Failed:
      co_return SessionLine{SessionLine::Kind::Error, read.error_text()};
    case net::LineRead::Kind::Line:
      break;
  }
  // Taken before the text is moved out of `read`. It decides whether a last carriage return is
  // part of the terminator: "a\r\n" gives "a", while "abc\r" at the end of the stream stays whole.
  const bool terminated = read.terminated();
  std::string text = std::move(read).text();
  if (!utf8::is_valid(text)) co_return SessionLine{SessionLine::Kind::Error, "stream did not contain valid UTF-8"};
  if (terminated && !text.empty() && text.back() == '\r') text.pop_back();
  co_return SessionLine{SessionLine::Kind::Line, std::move(text)};
}

rt::Task<bool> write_line(net::LineStream& conn, std::string_view text, rt::CancellationToken token,
                          rt::Duration limit) {
  auto written = co_await rt::until_cancelled(token, conn.write_line(text, limit));
  // No value means the token fired first; a value that is not ok means the write itself failed or
  // ran out of time.
  co_return written.has_value() && written->ok();
}

void configure_session_socket(net::LineStream& conn) { (void)conn.set_no_delay(true); }

}  // namespace gw::local_session
