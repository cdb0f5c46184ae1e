# The overlay's text, settings and glyph drawing: the layer's pure, Vulkan-free overlay code as a
# static library (position-independent, hidden symbols, so it can go into the layer's shared
# library), its tests, and a 32-bit compile of the same sources.
set(DZ_OVERLAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/overlay_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay_glyphs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay_text.cpp)

add_library(dzlayer_overlay STATIC ${DZ_OVERLAY_SOURCES})
target_include_directories(dzlayer_overlay PUBLIC ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(dzlayer_overlay PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The deliverable is 32-bit (size_t and long of 32 bits): compile the same sources with -m32 in
# the plain build so a width fault fails the build (sanitizer runtimes are 64-bit only here).
if(VZ_SANITIZE STREQUAL "")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -m32)
  check_cxx_source_compiles("#include <string>\nint main() { return std::string().size() == sizeof(long) - 4; }"
    DZ_OVERLAY_CAN_BUILD_M32)
  unset(CMAKE_REQUIRED_FLAGS)
  if(DZ_OVERLAY_CAN_BUILD_M32)
    add_library(dzlayer_overlay_m32 OBJECT ${DZ_OVERLAY_SOURCES})
    target_compile_options(dzlayer_overlay_m32 PRIVATE -m32 -Werror)
  endif()
endif()

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(overlay_tests
    ${CMAKE_SOURCE_DIR}/tests/layer/overlay_text_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/layer/overlay_glyphs_test.cpp)
  target_link_libraries(overlay_tests PRIVATE dzlayer_overlay GTest::gtest GTest::gtest_main)
  gtest_discover_tests(overlay_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)

  # The contract with the daemon's writer of the state file (64-bit, test-only link).
  if(TARGET vuzazazide_core)
    add_executable(overlay_contract_tests ${CMAKE_SOURCE_DIR}/tests/layer/overlay_contract_test.cpp)
    target_link_libraries(overlay_contract_tests PRIVATE dzlayer_overlay vuzazazide_core GTest::gtest GTest::gtest_main)
    target_include_directories(overlay_contract_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    # tests/support names the daemon binary and build directory (unused here).
    target_compile_definitions(overlay_contract_tests PRIVATE
      VZ_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}" VZ_DAEMON_BINARY="$<TARGET_FILE:vuzazazide>")
    gtest_discover_tests(overlay_contract_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  endif()
endif()
