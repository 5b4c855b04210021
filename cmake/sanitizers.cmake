if(GW_ASAN AND GW_TSAN)
  message(FATAL_ERROR "GW_ASAN and GW_TSAN cannot be combined")
endif()
if(GW_ASAN)
  # No vptr checks: WebKit's engine is built without RTTI and calls the shared_ptr code our program
  # instantiates, which the check then reports on objects it cannot type.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(GW_SANITIZED=1)
endif()
if(GW_TSAN)
  # Asio's handler fences are not modelled by the sanitizer; GCC warns about each one. Its hand-offs go
  # through mutexes the sanitizer does see.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
  add_compile_definitions(GW_SANITIZED=1 GW_TSAN=1)
endif()
if(GW_RTSAN)
  if(GW_ASAN OR GW_TSAN)
    message(FATAL_ERROR "GW_RTSAN cannot be combined with GW_ASAN or GW_TSAN")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 20)
    message(FATAL_ERROR "GW_RTSAN needs clang 20 or newer; the compiler is ${CMAKE_CXX_COMPILER_ID} "
      "${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  # Functions marked GW_REALTIME become checked: any lock, allocation, free or system call reached from them
  # while they run is reported.
  add_compile_options(-fsanitize=realtime -fno-omit-frame-pointer)
  add_link_options(-fsanitize=realtime)
  add_compile_definitions(GW_SANITIZED=1)
endif()
