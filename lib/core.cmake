# Logging, files, strings, encodings and X.509 certificates. No GUI, no wx.
add_library(fenrola_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Logging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Environment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileAndDirectory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileLock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SafeOpen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StringUtils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HexConversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CommandApdu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slCertificate.cpp)
fenrola_warnings(fenrola_lib)
target_include_directories(fenrola_lib PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(fenrola_lib PUBLIC OpenSSL::Crypto Threads::Threads PRIVATE PkgConfig::SYSTEMD)

# Percent-encoding is libcurl's; only the service client needs it, so the
# rest of the library stays free of libcurl.
add_library(fenrola_urlcoding STATIC ${CMAKE_CURRENT_LIST_DIR}/UrlCoding.cpp)
fenrola_warnings(fenrola_urlcoding)
target_include_directories(fenrola_urlcoding PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(fenrola_urlcoding PRIVATE CURL::libcurl)

# Wide-string helpers; the only part of the library that needs wxBase.
add_library(fenrola_wxhelper STATIC ${CMAKE_CURRENT_LIST_DIR}/wxHelper.cpp)
fenrola_warnings(fenrola_wxhelper)
target_include_directories(fenrola_wxhelper PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(fenrola_wxhelper PUBLIC fenrola_wxbase)
