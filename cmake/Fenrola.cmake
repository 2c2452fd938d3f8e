# Shared build settings and third-party targets.

# Warnings as errors on our own code.
function(fenrola_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(X11 REQUIRED)

add_library(fenrola_rapidjson INTERFACE)
target_include_directories(fenrola_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIRS})

# Only the PKCS#11 header of p11-kit is used, never its library.
add_library(fenrola_pkcs11_header INTERFACE)
target_include_directories(fenrola_pkcs11_header SYSTEM INTERFACE ${P11KIT_INCLUDE_DIRS})

# wxWidgets: CMake 3.25 has no imported target, so wrap the variables of the
# last find_package(wxWidgets).
function(fenrola_wx_target name)
  add_library(${name} INTERFACE)
  target_include_directories(${name} SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(${name} INTERFACE ${wxWidgets_DEFINITIONS})
  target_compile_options(${name} INTERFACE ${wxWidgets_CXX_FLAGS})
  target_link_libraries(${name} INTERFACE ${wxWidgets_LIBRARIES})
endfunction()

# wxBase alone (no display) and wxCore (events, windows).
find_package(wxWidgets REQUIRED COMPONENTS base)
fenrola_wx_target(fenrola_wxbase)

unset(wxWidgets_LIBRARIES)
unset(wxWidgets_INCLUDE_DIRS)
find_package(wxWidgets REQUIRED COMPONENTS core base)
fenrola_wx_target(fenrola_wxcore)

if(FENROLA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # A test executable: fenrola_add_test(name SOURCES a.cpp b.cpp LIBS x y)
  # Test names carry the executable's name ("lib_logging_test.Suite.Case"),
  # so that `ctest -R lib_` selects an area.
  # Tests find the testbed's PKCS#11 module through LD_LIBRARY_PATH, as the
  # program finds the real one through the system's library search path.
  function(fenrola_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    fenrola_warnings(${name})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${name}
      TEST_PREFIX "${name}."
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      # One variable per property: a ";" list would be split on its way
      # through gtest_discover_tests.
      PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/lib"
                 ENVIRONMENT_MODIFICATION "FENROLA_BUILD_DIR=set:${CMAKE_BINARY_DIR}")
  endfunction()

  # Tests that drive the program's Card on emulated cards behind the testbed
  # module, set up by its card tool (tests/support/ProgramCard.h).
  function(fenrola_use_program_card target)
    target_link_libraries(${target} PRIVATE fenrola_card fenrola_cardemu)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testbed)
    target_compile_definitions(${target} PRIVATE FENROLA_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(${target} SelvioP11 fenrola-card)
  endfunction()

  # Tests that run the testbed as the program meets it: the module with readers
  # made by the card tool and the activation service as a child process
  # (tests/support/TestbedPlace.h), all from this build.
  function(fenrola_use_testbed target)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/TestServiceProcess.cpp)
    target_link_libraries(${target} PRIVATE fenrola_cardemu)
    target_compile_definitions(${target} PRIVATE FENROLA_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(${target} SelvioP11 fenrola-card fenrola-testservice)
  endfunction()
endif()
