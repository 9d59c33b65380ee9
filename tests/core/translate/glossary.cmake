quillmar_add_test(NAME core_glossary_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/glossary_test.cpp LIBS quillmar_core)
# Many threads on one translator's glossary; also run under ThreadSanitizer (tsan preset).
quillmar_add_test(NAME core_glossary_threads_test LABEL integration TSAN
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/glossary_threads_test.cpp LIBS quillmar_core)
