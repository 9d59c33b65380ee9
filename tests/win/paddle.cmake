quillmar_add_test(NAME win_paddle_test LABEL ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/paddle_test.cpp
  LIBS quillmar_win quillmar_test_render)
target_compile_definitions(win_paddle_test PRIVATE QUILLMAR_MODELS_DIR="${QUILLMAR_MODELS_DIR}")
