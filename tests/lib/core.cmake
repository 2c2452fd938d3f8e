# Tests of the support library (logging, files, strings, encodings, certificates).
fenrola_add_test(lib_logging_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoggingTest.cpp
  LIBS fenrola_lib)
fenrola_add_test(lib_journal_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JournalTest.cpp
  LIBS fenrola_lib)
fenrola_add_test(lib_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileAndDirectoryTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FileLockTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/EnvironmentTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SafeOpenTest.cpp
  LIBS fenrola_lib)
fenrola_add_test(lib_encoding_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StringUtilsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/UrlCodingTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Base64Test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CommandApduTest.cpp
  LIBS fenrola_lib fenrola_urlcoding)
fenrola_add_test(lib_wxhelper_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wxHelperTest.cpp
  LIBS fenrola_wxhelper)
fenrola_add_test(lib_slcertificate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slCertificateTest.cpp
  LIBS fenrola_lib)
