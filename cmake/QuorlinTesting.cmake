include(GoogleTest)
find_package(GTest REQUIRED)

# quorlin_add_test(NAME <name> LABEL <core|service|desktop> SOURCES <files...> [LIBS <libs...>])
# One test executable per unit folder. Label "core" marks tests that need no
# outside service; CI runs those again under the sanitizers.
# A build with QUORLIN_SERVICE_TESTS off (the sanitizer build) leaves the "service" ones out.
# "desktop" marks tests of the Qt parts; they exist only when QUORLIN_DESKTOP is on.
function(quorlin_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(T_LABEL STREQUAL "service" AND NOT QUORLIN_SERVICE_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main quorlin_warnings)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
  if(NOT T_LABEL STREQUAL "desktop")
    quorlin_precompile(${T_NAME} TESTS)
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()
