#pragma once
// Shared by the Asio and Beast networks.

#include <boost/system/error_code.hpp>

#include "base/result.h"

namespace gw::net::detail {

// The system's text for a system error ("Connection refused (os error 111)"; an address in use has kind
// Busy), the library's message for others.
Error error_of(const boost::system::error_code& ec);
// An operation that ended as aborted while its object is still open was cancelled by its task: rethrown so
// that the task's wait ends as cancelled rather than failed.
void throw_if_cancelled(const boost::system::error_code& ec, bool still_open);
Status set_int_option(int fd, int level, int name, int value);

}  // namespace gw::net::detail
