quillmar_add_test(NAME desktop_stream_test LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp LIBS quillmar_desktop)
