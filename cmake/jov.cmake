# jov_module(DEPS <targets...> [TEST_DEPS <targets...>] [GROUPS <folders...>]
#            [OWN_UNIT <files...>])
#
# Declares the library of the calling folder. Its name is the folder's path
# below the source root with "/" turned into "_" (sdk/block/api -> sdk_block_api).
# Every *.cpp of the folder except *_test.cpp goes into the library; every
# *_test.cpp goes into one test executable, registered with CTest.
# GROUPS names subfolders whose files belong to this same library: folders
# that sort one library's files by concern rather than make libraries of
# their own (base/sync, base/text, ...).
# The library files and the test files are each compiled a few to a unit
# (JOV_UNITY_LIBS, JOV_UNITY_TESTS), so names at file scope, in anonymous
# namespaces too, must differ between the library files of one folder and
# between its test files; OWN_UNIT names files that are compiled on their own.
function(jov_module)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;GROUPS;OWN_UNIT" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")

  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(test_patterns ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(group IN LISTS ARG_GROUPS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${group}/*.cpp)
    list(APPEND test_patterns ${CMAKE_CURRENT_SOURCE_DIR}/${group}/*_test.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  file(GLOB tests CONFIGURE_DEPENDS ${test_patterns})
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()

  if(sources)
    add_library(${name} STATIC ${sources})
    # The files of one folder read mostly the same headers; compiled a few to
    # a unit they parse them once per unit, which halves a cold build.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${JOV_UNITY_LIBS} UNITY_BUILD_BATCH_SIZE 6)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(JOV_USE_LIB_PCH)
      target_precompile_headers(${name} REUSE_FROM jov_lib_pch)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  set_property(GLOBAL APPEND PROPERTY JOV_LIBRARIES ${name})
  foreach(own IN LISTS ARG_OWN_UNIT)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${own} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()

  if(JOV_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock jov_gtest_main)
    # Tests find their fixtures here; __FILE__ is relative once ccache
    # rewrites paths below its base directory.
    target_compile_definitions(${name}_test PRIVATE JOV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    # Test files of one folder read mostly the same headers and instantiate the
    # same templates; compiled a few to a unit, they do that once per unit.
    set_target_properties(${name}_test PROPERTIES UNITY_BUILD ${JOV_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 6)
    jov_register_gtests(${name}_test ${tests})
  endif()
endfunction()

# jov_register_gtests(<target> <test sources...>)
#
# Registers a GoogleTest program with CTest. A sanitized test program of this
# tree takes 0.2-0.8 s to start (its globals registered with the sanitizer,
# its shadow memory faulted in), far more than most of its tests take, so by
# default the program runs in shards of about JOV_TEST_SHARD_SIZE tests each
# (GoogleTest's own sharding), named <target>.<i>of<n>; a failing shard's
# output names the failing tests. JOV_TEST_SHARD_SIZE=0 registers every test
# on its own, for `ctest -R Suite.Name`.
set(JOV_TEST_SHARD_SIZE 10 CACHE STRING "Tests per CTest entry of a GoogleTest program; 0: one entry per test")
function(jov_register_gtests target)
  set(env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  if(JOV_TEST_SHARD_SIZE EQUAL 0)
    # Listing a large sanitized test program takes seconds on a busy machine;
    # the default limit of 5 s fails whole folders of tests there.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES ENVIRONMENT "${env}" LABELS ${target})
    return()
  endif()
  set(count 0)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} cases REGEX "^ *(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
    list(LENGTH cases n)
    math(EXPR count "${count} + ${n}")
  endforeach()
  math(EXPR shards "(${count} + ${JOV_TEST_SHARD_SIZE} - 1) / ${JOV_TEST_SHARD_SIZE}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    math(EXPR shown "${i} + 1")
    set(test_name ${target}.${shown}of${shards})
    add_test(NAME ${test_name} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    # Labelled with the program, so that a run can pick whole programs (make tsan-ci).
    set_tests_properties(${test_name} PROPERTIES
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}" LABELS ${target})
    jov_tsan_env(${test_name})
  endforeach()
endfunction()

# jov_tsan_env(<tests...>): in the ThreadSanitizer build, the tests' processes
# write their reports to tsan-reports/<test>.<pid> (see the top-level
# CMakeLists.txt). Call it after the tests' ENVIRONMENT is set.
function(jov_tsan_env)
  if(NOT JOV_TSAN)
    return()
  endif()
  foreach(t IN LISTS ARGN)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=${JOV_TSAN_OPTIONS}:log_path=${PROJECT_BINARY_DIR}/tsan-reports/${t}")
  endforeach()
endfunction()

# jov_static_runtime(<target>): links the C++ runtime of an executable
# statically where the build links its libraries so (JOV_LINK_STATIC), which
# leaves the loader libc and libm to bind. Only for programs that link no
# shared C++ library (the benchmarks' libbenchmark.so is one).
function(jov_static_runtime target)
  if(JOV_LINK_STATIC)
    # GCC refers to __cxa_pure_virtual weakly, and a weak reference pulls no
    # archive member: without this every pure slot of every vtable was bound
    # to null, and a pure call jumped to address 0 instead of saying what
    # happened.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--undefined=__cxa_pure_virtual)
  endif()
endfunction()
