quillmar_add_test(NAME desktop_feed_test LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/feed_test.cpp LIBS quillmar_desktop)
quillmar_add_test(NAME desktop_session_log_test LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_log_test.cpp LIBS quillmar_desktop)
