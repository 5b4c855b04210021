/*
 * Turns a lookup of an unregistered state into a stderr message with the type's readable name,
 * then aborts.
 */
#include "app/handle/app_handle.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

namespace gw::app {

std::string type_name(std::type_index type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : type.name();
  // The demangler allocates with malloc; after a failure this frees null, which is harmless.
  std::free(demangled);
  return out;
}

void missing_state(std::type_index type) {
  std::fprintf(stderr, "state %s was looked up but is not managed by the application\n", type_name(type).c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace gw::app
