# PKCS#11 token access over the card issuer's module, loaded at run time.
# No GUI: only the support library, the PKCS#11 header and the loader.
add_library(fenrola_pkcs11 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scPKCS11Logging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LoadFreeLib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CardTypes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XmlConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scPKCS11.cpp)
fenrola_warnings(fenrola_pkcs11)
target_include_directories(fenrola_pkcs11 PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(fenrola_pkcs11 PUBLIC fenrola_lib fenrola_pkcs11_header ${CMAKE_DL_LIBS})
