# Helpers shared by the folders' CMakeLists.
#
# Sources are collected by folder (one module, one file pair), so adding a
# module never means editing a list somewhere else.

# qf_sources(OUT dir...) - every .cpp under the given folders, recursively,
# except program entry files (*_main.cpp).
function(qf_sources out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  list(FILTER all EXCLUDE REGEX "_main\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# qf_programs(DIR LIBS... [EXCLUDE REGEX]) - every <name>_main.cpp under DIR
# (except paths matching REGEX) becomes the program qf-<name> (underscores
# become hyphens).
function(qf_programs dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXCLUDE" "")
  file(GLOB_RECURSE mains CONFIGURE_DEPENDS ${dir}/*_main.cpp)
  if(arg_EXCLUDE)
    list(FILTER mains EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  foreach(src ${mains})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "_main$" "" base ${base})
    string(REPLACE "_" "-" base ${base})
    add_executable(qf-${base} ${src})
    target_link_libraries(qf-${base} PRIVATE ${arg_UNPARSED_ARGUMENTS})
  endforeach()
endfunction()

# Published test vectors: the shared folder beside the checkout when there is
# one (worktrees one level deeper), else the copies kept in tests/vectors/.
set(QF_VECTORS_DIR ${CMAKE_SOURCE_DIR}/tests/vectors)
foreach(dir ${CMAKE_SOURCE_DIR}/../shared/vectors ${CMAKE_SOURCE_DIR}/../../shared/vectors)
  if(EXISTS ${dir}/noise_ik_25519_chachapoly_blake2s.json)
    set(QF_VECTORS_DIR ${dir})
    break()
  endif()
endforeach()

# qf_test_suite(NAME DIR LIBS... [EXCLUDE REGEX]) - one GoogleTest program
# for every *_test.cpp under DIR (except paths matching REGEX); each test is
# registered with CTest by name.
function(qf_test_suite name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "EXCLUDE" "")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(arg_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${QF_TEST_CODE_FLAGS})
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    QF_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QF_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
    QF_VECTORS_DIR="${QF_VECTORS_DIR}"
    QF_BIN_DIR="${QF_BIN_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# qf_collect_executables(DIR OUT) - every executable target under DIR except
# those of client/desktop/, tests/client/desktop/window/ (the windowed program
# and its GTK test programs) and bench/: the test programs and the programs and
# console-tool stand-ins they run (target qf_test_programs, what the sanitizer
# builds of scripts/test build).
function(qf_collect_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    if(NOT sub MATCHES "/client/desktop$|/client/desktop/window$|/bench$")
      qf_collect_executables(${sub} sub_found)
      list(APPEND found ${sub_found})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
