#pragma once
// A connected byte stream (a TCP connection, or one end of an in-memory pair): what LineStream is built on.
// One read and one write may be under way at once, from different tasks; never two reads or two writes.

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"
#include "base/runtime.h"
#include "net/address.h"

namespace gw::net {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Waits for bytes and reads what has arrived, at most into.size(): the count, 0 at the end of the
  // stream, or the system's error text. Cancelling it while it waits loses no byte.
  virtual rt::Task<Result<std::size_t>> read_some(std::span<char> into) = 0;
  // Writes every byte as one request, repeating partial writes. Cancelling it leaves the stream unusable
  // for writing: an unknown part may have gone out.
  virtual rt::Task<Status> write_all(std::string_view bytes) = 0;

  // Sends small writes at once instead of waiting to fill a segment (TCP_NODELAY).
  virtual Status set_no_delay(bool on) = 0;
  // The other side reads the end of the stream once it has read what was sent; reading goes on.
  virtual void shutdown_send() = 0;
  // Ends both directions; waits under way end with an error.
  virtual void close() = 0;

  virtual Endpoint local() const = 0;
  virtual Endpoint remote() const = 0;
};

}  // namespace gw::net
