#include "net/line_stream.h"

#include <optional>
#include <utility>

namespace gw::net {

struct LineStream::State {
  std::unique_ptr<ByteStream> bytes;
  std::shared_ptr<const clock::Clock> clock;

  // Read side: bytes read and not yet returned; `scanned` of them hold no line feed.
  std::string pending;
  std::size_t scanned = 0;
  bool ended = false;             // the stream reported its end
  std::optional<LineRead> final;  // TooLong or Failed, given again to every later read

  // Write side.
  std::string outgoing;  // the line being written; lives as long as the write
  bool write_cut_short = false;
};

LineStream::LineStream(std::unique_ptr<ByteStream> bytes, std::shared_ptr<const clock::Clock> clock)
    : s_(std::make_unique<State>()) {
  s_->bytes = std::move(bytes);
  s_->clock = std::move(clock);
}

LineStream::LineStream(LineStream&&) noexcept = default;
LineStream& LineStream::operator=(LineStream&&) noexcept = default;
LineStream::~LineStream() = default;

namespace {

// The write and whether it ran to its end, so that a cancelled write can mark the stream.
rt::Task<Status> write_noting_end(ByteStream* bytes, std::string_view data, bool* finished) {
  Status written = co_await bytes->write_all(data);
  *finished = true;
  co_return written;
}

}  // namespace

rt::Task<LineRead> LineStream::read_line(std::size_t max_bytes) {
  State* s = s_.get();  // the coroutine outlives neither the state nor a move of this object
  for (;;) {
    if (s->final) co_return *s->final;
    const std::size_t lf = s->pending.find('\n', s->scanned);
    if (lf != std::string::npos && lf <= max_bytes) {
      std::string text = s->pending.substr(0, lf);
      s->pending.erase(0, lf + 1);
      s->scanned = 0;
      co_return LineRead::line(std::move(text), true);
    }
    if (lf != std::string::npos || s->pending.size() > max_bytes) {
      s->final = LineRead::too_long();
      s->pending.clear();
      co_return *s->final;
    }
    s->scanned = s->pending.size();
    if (s->ended) {
      if (s->pending.empty()) co_return LineRead::end();
      std::string rest = std::exchange(s->pending, {});
      s->scanned = 0;
      co_return LineRead::line(std::move(rest), false);
    }

    const std::size_t had = s->pending.size();
    s->pending.resize(had + kReadChunk);
    Result<std::size_t> got = std::size_t{0};
    try {
      got = co_await s->bytes->read_some(std::span(s->pending.data() + had, kReadChunk));
    } catch (...) {
      s->pending.resize(had);  // cancelled while waiting: what was read stays
      throw;
    }
    if (!got) {
      s->pending.resize(had);
      s->final = LineRead::failed(got.error_text());
      continue;
    }
    s->pending.resize(had + *got);
    if (*got == 0) s->ended = true;
  }
}

void LineStream::discard_buffered() {
  s_->pending.clear();
  s_->scanned = 0;
}

rt::Task<Status> LineStream::write_line(std::string_view text, rt::Duration limit) {
  State* s = s_.get();
  if (s->write_cut_short) co_return err(std::string(kWriteCutShort));
  s->outgoing.clear();
  s->outgoing.reserve(text.size() + 1);
  s->outgoing.append(text);
  s->outgoing.push_back('\n');
  bool finished = false;
  Result<Status> written = Status();
  try {
    written = co_await rt::timeout(*s->clock, limit, write_noting_end(s->bytes.get(), s->outgoing, &finished));
  } catch (...) {
    if (!finished) s->write_cut_short = true;
    throw;
  }
  if (!written) {
    s->write_cut_short = true;
    co_return std::move(written).error();
  }
  co_return std::move(written).value();
}

Status LineStream::set_no_delay(bool on) { return s_->bytes->set_no_delay(on); }
void LineStream::shutdown_send() { s_->bytes->shutdown_send(); }
void LineStream::close() { s_->bytes->close(); }
Endpoint LineStream::local() const { return s_->bytes->local(); }
Endpoint LineStream::remote() const { return s_->bytes->remote(); }

}  // namespace gw::net
