quillmar_add_test(NAME core_logtail_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logtail_test.cpp LIBS quillmar_core)
