quillmar_add_test(NAME core_prompts_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompts_test.cpp LIBS quillmar_core)
