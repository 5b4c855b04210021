#pragma once
// TCP for line connections: connecting with a time limit and listening for peers. Code that talks TCP takes
// a TcpNetwork from outside: the system's in the program, an in-memory one (net/testing) in tests.
// A network may be dropped while its connects run; a connection or listener must outlive the operations
// started on it.

#include <memory>

#include "base/result.h"
#include "base/runtime.h"
#include "net/address.h"
#include "net/line_stream.h"

namespace gw::net {

class TcpListener {
 public:
  virtual ~TcpListener() = default;

  // Where it listens (with the port the system chose for port 0).
  virtual Endpoint local() const = 0;
  // The next connection, with the options the system gives it; a failed accept gives the system's text and
  // the listener goes on. Cancelling it while it waits loses no connection.
  virtual rt::Task<Result<LineStream>> accept() = 0;
  // Stops listening; a waiting accept ends with an error.
  virtual void close() = 0;
};

class TcpNetwork {
 public:
  virtual ~TcpNetwork() = default;

  // A connection to `to`, within `limit` ("deadline has elapsed", kind TimedOut); otherwise the system's
  // text ("Connection refused (os error 111)").
  virtual rt::Task<Result<LineStream>> connect(Endpoint to, rt::Duration limit) = 0;
  // Listens at `local` (port 0: one the system chooses). An address already in use fails with kind Busy.
  virtual Result<std::unique_ptr<TcpListener>> listen(Endpoint local) = 0;
};

}  // namespace gw::net
