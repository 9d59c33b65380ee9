quillmar_add_test(NAME core_slot_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/slot_test.cpp LIBS quillmar_core)
