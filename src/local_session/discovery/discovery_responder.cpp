/*
 * Answers discovery requests for one group code over UDP. The task waits for a datagram or
 * cancellation, hands the bytes to discovery_answer, and sends the text it gets back to the
 * sender; a request for another group gets silence. It owns the socket and closes it once the
 * token fires.
 */
#include "local_session/discovery/discovery_responder.h"

#include <utility>
#include <vector>

#include "base/utf8.h"

namespace gw::local_session {
namespace {

std::string_view trim(std::string_view text) {
  std::vector<std::pair<std::size_t, bool>> starts;  // (offset, white space) of each character
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Sequence s = utf8::decode_at(text, i);
    starts.emplace_back(i, s.valid && utf8::is_white_space(s.code_point));
    i += s.size;
  }
  std::size_t first = 0;
  std::size_t last = starts.size();
  while (first < last && starts[first].second) ++first;
  while (last > first && starts[last - 1].second) --last;
  if (first == last) return {};
  // The kept part ends where the first trimmed blank begins, or at the end of the text when none
  // was trimmed.
  const std::size_t end = last < starts.size() ? starts[last].first : text.size();
  return text.substr(starts[first].first, end - starts[first].first);
}

}  // namespace

std::optional<std::string> discovery_answer(std::string_view request, std::string_view code, std::uint16_t port) {
  // The cut comes before decoding, so a character split at the limit is replaced and the request
  // no longer matches.
  const std::string text = utf8::lossy(request.substr(0, kDiscoveryBufferBytes));
  const std::string expected = "GW_DISCOVER " + std::string(code);
  // Only the ends are trimmed: two blanks between the word and the code make the request fail.
  if (trim(text) != expected) return std::nullopt;
  return "GW_SESSION " + std::string(code) + " " + std::to_string(port);
}

rt::Task<void> run_discovery_responder(std::unique_ptr<net::DatagramSocket> socket, std::string code,
                                       std::uint16_t port, rt::CancellationToken token) {
  for (;;) {
    auto [cancelled, received] = co_await rt::select(token.cancelled(), socket->receive(kDiscoveryBufferBytes));
    if (cancelled) break;
    // A failed receive must not end the task, or the group could no longer be found.
    if (!received || !received->ok()) continue;
    const net::Datagram& request = received->value();
    if (auto answer = discovery_answer(request.bytes, code, port)) {
      (void)co_await socket->send_to(*answer, request.from);
    }
  }
  socket->close();
}

}  // namespace gw::local_session
