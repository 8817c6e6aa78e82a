# Shared by the libraries' standalone fuzz builds (src/<lib>/fuzz/CMakeLists.txt, configured with
# clang by their run.sh).

# velkor_fuzz_setup(<label>): C++23, the clang check, VELKOR_SRC_ROOT (the src folder) and the
# packages the fuzzed sources link.
macro(velkor_fuzz_setup label)
  set(CMAKE_CXX_STANDARD 23)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the ${label} fuzz targets need clang (CXX=clang++)")
  endif()
  get_filename_component(VELKOR_SRC_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/../.. ABSOLUTE)

  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  find_package(OpenSSL 3 REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(fmt REQUIRED)
endmacro()

# velkor_fuzz_targets(<library> SOURCES ... LIBS ...): the sources under test as one static library
# built with libFuzzer's instrumentation, ASan and UBSan, and a target of its own for every
# *_fuzz.cpp in the fuzz folder, linked against it.
function(velkor_fuzz_targets lib)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${lib} STATIC ${ARG_SOURCES})
  target_include_directories(${lib} PUBLIC ${VELKOR_SRC_ROOT})
  # Clang 14 cannot compile libstdc++ 12's <expected>: the crypto fuzz folder's small stand-in
  # comes first on the include path.
  target_include_directories(${lib} SYSTEM BEFORE PUBLIC ${VELKOR_SRC_ROOT}/crypto/fuzz/compat)
  target_compile_options(${lib} PUBLIC -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  target_link_libraries(${lib} PUBLIC ${ARG_LIBS})

  file(GLOB targets ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(file IN LISTS targets)
    get_filename_component(target ${file} NAME_WE)
    add_executable(${target} ${file})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE ${lib})
  endforeach()
endfunction()
