quillmar_add_test(NAME core_stream_parsers_test LABEL unit
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_parsers_test.cpp LIBS quillmar_core)
