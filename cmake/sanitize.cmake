# Instrumented builds, each in a build folder of its own (scripts/test,
# scripts/fuzz):
#
#   -DQF_SANITIZE=address,undefined   AddressSanitizer + UndefinedBehaviorSanitizer
#   -DQF_SANITIZE=thread              ThreadSanitizer
#   -DQF_FUZZ=ON                      libFuzzer targets of fuzz/ (clang only),
#                                     every library built with ASan + UBSan
#
# Every report is fatal (no recovery), so a finding fails the run.
set(QF_SANITIZE "" CACHE STRING "Sanitizers for every target (address,undefined or thread)")
option(QF_FUZZ "Build the libFuzzer targets of fuzz/ instead of the tests (clang)" OFF)

if(QF_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QF_FUZZ needs clang (libFuzzer): configure with CXX=clang++-19 CC=clang-19")
  endif()
  set(QF_SANITIZE "address,undefined")
  add_compile_options(-fsanitize=fuzzer-no-link)
  # clang marks std::get_temporary_buffer deprecated, and libstdc++ 12's
  # stable_sort calls it inside its own header: a warning at every
  # stable_sort that is no fault of the caller. The g++ builds keep the
  # warning for our own code.
  add_compile_options(-Wno-deprecated-declarations)
endif()

if(QF_SANITIZE)
  add_compile_options(-fsanitize=${QF_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 warns of maybe-uninitialized members inside libstdc++'s <regex>
    # (std::function moves in its automaton) once instrumented code is
    # optimised: false positives in a system header, never seen in the plain
    # build, which keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=${QF_SANITIZE} -fno-sanitize-recover=all)
endif()

# The test programs' own files: what they check runs in the libraries, built
# as configured, while their own code is mostly GoogleTest's macros, which
# cost most of the build's time. So they compile with line tables only (all
# a failure's stack needs), optimised in the plain build and not at all in
# the sanitizer builds, where instrumenting those macros made each file
# cost twice its plain compile. One unity batch of the client tests, in
# processor seconds: plain -O2 -g 74, -O1 -g1 40; ASan + UBSan -O1 -g1 89,
# -O0 -g1 49.
if(QF_SANITIZE)
  set(QF_TEST_CODE_FLAGS -O0 -g1)
else()
  set(QF_TEST_CODE_FLAGS -O1 -g1)
endif()
