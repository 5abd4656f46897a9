# Sanitizer builds: the programs a test starts meet the same lifetime allocations of the
# libraries they load as the test itself; every test hands them the suppressions.
set(KELVARA_LSAN_OPTIONS
  "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan-suppressions.txt")

# kelvara_library(<target> [LINK <libs...>])
# Builds one static library from every .cpp of the calling folder (not its subfolders).
# A folder without sources yields an INTERFACE target, so dependants can name it already.
function(kelvara_library target)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# kelvara_test_compile_options(<target>)
# The test code's own optimisation and debug information (KELVARA_TEST_COMPILE_OPTIONS, after the
# build type's flags, so they win); the libraries it tests keep the build type's.
function(kelvara_test_compile_options target)
  if(KELVARA_TEST_COMPILE_OPTIONS AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE ${KELVARA_TEST_COMPILE_OPTIONS})
  endif()
endfunction()

# kelvara_test_folder(<folder> [TIMEOUT <seconds>] LINK <libs...>)
# One GoogleTest executable per tests/<folder>, from every .cpp in it; each test case is a CTest test,
# labelled with the executable's name (ctest -L test_e2e runs one executable's tests).
# TIMEOUT bounds each test case, so that a hanging one fails soon. The window system of the GUI
# tests comes from the test command's environment (scripts/test runs ctest on its own X server).
function(kelvara_test_folder folder)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name "test_${folder}")
  add_executable(${name} ${sources})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # Tests find their fixture files here: __FILE__ is relative when ccache rewrites paths.
  target_compile_definitions(${name} PRIVATE
    "KELVARA_TEST_SOURCE_DIR=\"${CMAKE_CURRENT_SOURCE_DIR}/${folder}\""
    "KELVARA_SOURCE_ROOT=\"${CMAKE_SOURCE_DIR}\"")
  target_link_libraries(${name} PRIVATE ${ARG_LINK} kelvara_testsupport GTest::gtest GTest::gtest_main)
  # The test sources of a folder are compiled a few at a time in one translation unit: most of
  # their compile time goes to the same headers (GoogleTest, Qt, the system's own).
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KELVARA_UNITY_TESTS}
                        UNITY_BUILD_BATCH_SIZE ${KELVARA_UNITY_TESTS_BATCH})
  kelvara_test_compile_options(${name})
  set(timeout)
  set(sanitizer)
  if(KELVARA_SANITIZE)
    # The programs a test starts meet the same library allocations as the test itself.
    set(sanitizer ENVIRONMENT_MODIFICATION "${KELVARA_LSAN_OPTIONS}")
  endif()
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "KELVARA_BIN=${CMAKE_BINARY_DIR}/bin" LABELS ${name} ${timeout} ${sanitizer}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kelvara_version_definitions(<target> <prefix>)
# Defines <prefix>_MAJOR, _MINOR, _RELEASE and _BUILD on the target from the project's version
# (a missing fourth number is 0), so a program reports the build's own version.
function(kelvara_version_definitions target prefix)
  set(tweak ${PROJECT_VERSION_TWEAK})
  if(NOT tweak)
    set(tweak 0)
  endif()
  target_compile_definitions(${target} PRIVATE
    ${prefix}_MAJOR=${PROJECT_VERSION_MAJOR}
    ${prefix}_MINOR=${PROJECT_VERSION_MINOR}
    ${prefix}_RELEASE=${PROJECT_VERSION_PATCH}
    ${prefix}_BUILD=${tweak})
endfunction()

# kelvara_help(<program> <folder of pages>)
# The program's help: the HTML pages of the folder (relative to the calling folder) and the
# one style sheet all programs share, copied into build/bin/<program>.help, where the program
# and the packages take them from. The folder is made anew at every build, so a page removed
# from the sources is gone there too and a link to it fails the help tests.
function(kelvara_help program pages_folder)
  file(GLOB pages CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pages_folder}/*.html)
  set(dir ${CMAKE_BINARY_DIR}/bin/${program}.help)
  add_custom_target(${program}_help ALL
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${pages} ${CMAKE_SOURCE_DIR}/controls/help/style.css ${dir}
    COMMENT "Copying the help pages of ${program}"
    VERBATIM)
  add_dependencies(${program} ${program}_help)
  # The packages are made again when a page changes.
  set_property(GLOBAL PROPERTY KVB_HELP_SOURCES_${program}.help ${pages} ${CMAKE_SOURCE_DIR}/controls/help/style.css)
endfunction()
