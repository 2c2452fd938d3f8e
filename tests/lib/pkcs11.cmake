# Tests of the PKCS#11 wrapper (scPKCS11) and its helpers.

# Scripted stand-in for libSelvioP11.so (soname libSelvioP11.so). It lives in
# its own folder so that it never replaces the testbed module in <build>/lib.
add_library(fenrola_fake_selvio_p11 SHARED ${CMAKE_CURRENT_LIST_DIR}/p11fake/FakeSelvioP11.cpp)
fenrola_warnings(fenrola_fake_selvio_p11)
set_target_properties(fenrola_fake_selvio_p11 PROPERTIES
  OUTPUT_NAME SelvioP11
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/p11fake)
target_link_libraries(fenrola_fake_selvio_p11 PRIVATE fenrola_pkcs11_header)

# Tests that bind the wrapper to the scripted module.
function(fenrola_use_fake_p11 target)
  add_dependencies(${target} fenrola_fake_selvio_p11)
  target_compile_definitions(${target} PRIVATE
    FENROLA_FAKE_P11_PATH="$<TARGET_FILE:fenrola_fake_selvio_p11>")
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()

# Helpers that need no module: hex conversions, the logging hooks and the
# configuration scanner.
fenrola_add_test(lib_pkcs11_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pkcs11/HexConversionTest.cpp ${CMAKE_CURRENT_LIST_DIR}/pkcs11/ScPkcs11LoggingTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pkcs11/XmlConfigTest.cpp
  LIBS fenrola_pkcs11)

fenrola_add_test(lib_pkcs11_fake_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pkcs11/ScPkcs11FakeTest.cpp
  LIBS fenrola_pkcs11 OpenSSL::Crypto)
fenrola_use_fake_p11(lib_pkcs11_fake_test)

# A module missing from the library path, then appearing there.
add_executable(lib_pkcs11_load_child ${CMAKE_CURRENT_LIST_DIR}/pkcs11/LoadChild.cpp)
fenrola_warnings(lib_pkcs11_load_child)
target_link_libraries(lib_pkcs11_load_child PRIVATE fenrola_pkcs11)
fenrola_add_test(lib_pkcs11_load_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pkcs11/ScPkcs11LoadTest.cpp)
add_dependencies(lib_pkcs11_load_test lib_pkcs11_load_child fenrola_fake_selvio_p11)
target_compile_definitions(lib_pkcs11_load_test PRIVATE
  FENROLA_LOAD_CHILD="$<TARGET_FILE:lib_pkcs11_load_child>"
  FENROLA_FAKE_P11_PATH="$<TARGET_FILE:fenrola_fake_selvio_p11>")

# Against the testbed module and its card tool (both found through
# FENROLA_BUILD_DIR and LD_LIBRARY_PATH, set by fenrola_add_test).
fenrola_add_test(lib_pkcs11_module_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pkcs11/ScPkcs11ModuleTest.cpp
  LIBS fenrola_pkcs11 fenrola_cardemu)
add_dependencies(lib_pkcs11_module_test SelvioP11 fenrola-card)
target_compile_definitions(lib_pkcs11_module_test PRIVATE FENROLA_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
