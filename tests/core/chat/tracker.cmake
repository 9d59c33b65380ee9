quillmar_add_test(NAME core_tracker_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracker_test.cpp LIBS quillmar_core)
