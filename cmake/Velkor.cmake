# Helpers shared by every library folder.

if(VELKOR_SANITIZE)
  add_compile_options(-fsanitize=${VELKOR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELKOR_SANITIZE})
  # GCC 12 reports false "may be used uninitialized" in libstdc++ headers once sanitizers change
  # its inlining; the warning stays on in the normal build.
  # Likewise "mismatched new/delete" on the frames of Asio coroutines, which allocate and free
  # them through Asio's own recycling allocator.
  add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  # ThreadSanitizer: GCC warns that Asio's std::atomic_thread_fence is not instrumented.
  if(VELKOR_SANITIZE MATCHES "thread")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# Compile options for our own targets only (dependencies keep their own warnings).
function(velkor_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(VELKOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# velkor_library(<name> SOURCES ... DEPS ...): the library velkor_<name>, alias velkor::<name>.
function(velkor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(velkor_${name} STATIC ${ARG_SOURCES})
  add_library(velkor::${name} ALIAS velkor_${name})
  velkor_target_options(velkor_${name})
  target_link_libraries(velkor_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# velkor_tests(<label> SOURCES ... DEPS ...): one GoogleTest executable per library, every test
# carrying the CTest label of the library's folder. NAME gives a further executable of the same
# label a name of its own (the first is <label>_tests).
function(velkor_tests label)
  if(NOT VELKOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;NAME" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(exe ${label}_tests)
  if(ARG_NAME)
    set(exe ${ARG_NAME})
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  velkor_target_options(${exe})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    VELKOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELKOR_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()
