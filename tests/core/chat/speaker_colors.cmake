quillmar_add_test(NAME core_speaker_colors_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/speaker_colors_test.cpp LIBS quillmar_core)
