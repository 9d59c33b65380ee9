quillmar_add_test(NAME win_layout_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
  LIBS quillmar_win quillmar_test_render)
