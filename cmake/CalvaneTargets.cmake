# Shared target helpers: one way to add warnings, tests and benchmarks.

# Our own C++ builds without warnings, and a new one fails the build. Not
# third-party code (imported targets' headers are system headers) nor the
# generated assembler of embedded files. CALVANE_WERROR=OFF is for building
# with a newer compiler than the project is checked with.
option(CALVANE_WERROR "Treat warnings in our own C++ as errors" ON)
function(calvane_warnings target)
  set(flags -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror=return-type)
  if(CALVANE_WERROR)
    list(APPEND flags -Werror)
  endif()
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${flags}>")
endfunction()

# Code that runs every hop: its loops are written to be vectorised, which -O2
# mostly declines. Nothing here unmasks floating-point exceptions, and GCC
# keeps a loop with a float comparison in it scalar unless told that none
# trap (Clang's default).
function(calvane_hot_loops target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3> -fno-trapping-math)
  endif()
endfunction()

# calvane_add_gtest(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK r] [RUN_SERIAL])
# One CTest test per executable; the label says which layer it belongs to
# (unit, real, python, ui, fuzz, conformance). RUN_SERIAL keeps every other test
# off the machine while it runs: real-time audio cannot share two cores with a
# browser or a fuzzer and still arrive intact.
function(calvane_add_gtest)
  cmake_parse_arguments(T "RUN_SERIAL" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT CALVANE_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  calvane_warnings(${T_NAME})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_RUN_SERIAL)
    set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
endfunction()

# calvane_add_benchmark(NAME name SOURCES ... LIBS ...): built with the tests, never run by them.
function(calvane_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT CALVANE_BUILD_TESTS)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  calvane_warnings(${B_NAME})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Put a program at build/<name>, where the README and scripts expect it.
function(calvane_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  calvane_warnings(${target})
endfunction()
