quillmar_add_test(NAME core_lang_tracker_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/lang_tracker_test.cpp LIBS quillmar_core)
