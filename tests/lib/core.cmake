# Tests of the support library (logging, files, strings, encodings, certificates).
fenrola_add_test(lib_logging_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Logging_test.cpp
  LIBS fenrola_lib)
fenrola_add_test(lib_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileAndDirectory_test.cpp
  LIBS fenrola_lib)
fenrola_add_test(lib_encoding_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StringUtils_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/UrlCoding_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Base64_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CommandApdu_test.cpp
  LIBS fenrola_lib)
fenrola_add_test(lib_wxhelper_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wxHelper_test.cpp
  LIBS fenrola_wxhelper)
fenrola_add_test(lib_slcertificate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slCertificate_test.cpp
  LIBS fenrola_lib)
