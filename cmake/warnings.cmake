# Our own targets build with high warnings; system headers are included with -isystem and stay quiet.
function(gw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false maybe-uninitialized warnings inside the standard library under sanitizers.
    target_compile_options(${target} PRIVATE -Wshadow=local -Wno-maybe-uninitialized)
  else()
    # libstdc++ 12's stable_sort uses get_temporary_buffer, which clang flags as deprecated in C++20.
    target_compile_options(${target} PRIVATE -Wshadow-uncaptured-local -Wno-deprecated-declarations)
  endif()
  if(GW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# gw_add_library(name SOURCES ... ) — a folder's library with our warnings.
function(gw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/libs)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  gw_warnings(${name})
  gw_pch_reuse(${name} gw_base)
endfunction()

# gw_unit_tests(name SOURCES ... LIBS ...) — GoogleTest executable registered with CTest.
function(gw_unit_tests name)
  if(NOT GW_BUILD_TESTS OR NOT GW_UNIT_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  set(sources "")
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH source NORMALIZE OUTPUT_VARIABLE absolute)
    list(APPEND sources ${absolute})
  endforeach()
  get_property(unlabelled GLOBAL PROPERTY GW_UNLABELLED_TEST_SOURCES)
  if(NOT ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY GW_UNLABELLED_TEST_SOURCES ${sources})
  elseif(NOT GW_JACK_TESTS AND "jack" IN_LIST ARG_LABELS)
    return()
  elseif(NOT GW_REPEATED_TESTS)
    # Only files declared before (a folder lists its plain executable first) count as held elsewhere.
    list(REMOVE_ITEM sources ${unlabelled})
    if(NOT sources)
      return()
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gw_warnings(${name})
  gw_pch_reuse(${name} gw_test_pch)
  if(ARG_LABELS)
    # Discovered tests lose every label after the first on the way through gtest_discover_tests, so an
    # executable with extra labels (e.g. tsan) runs as one test.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "unit;${ARG_LABELS}")
    if("jack" IN_LIST ARG_LABELS)
      # A real audio server skips clients that miss their cycle; on a machine busy with other tests that
      # shifts what the tests capture, so they run alone.
      set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
endfunction()
