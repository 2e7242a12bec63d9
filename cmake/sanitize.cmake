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
