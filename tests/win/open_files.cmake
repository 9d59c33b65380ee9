quillmar_add_test(NAME win_open_files_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_files_test.cpp LIBS quillmar_win)
