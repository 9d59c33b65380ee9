quillmar_add_test(NAME core_speaker_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/speaker_test.cpp LIBS quillmar_core)
