quillmar_add_test(NAME core_translate_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/translate_test.cpp LIBS quillmar_core)
quillmar_add_test(NAME core_translator_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/translator_test.cpp LIBS quillmar_core)
