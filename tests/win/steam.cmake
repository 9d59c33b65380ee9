quillmar_add_test(NAME win_steam_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/steam_test.cpp LIBS quillmar_win)
