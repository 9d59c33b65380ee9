quillmar_add_test(NAME core_games_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/games_test.cpp LIBS quillmar_core)
