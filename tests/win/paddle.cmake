quillmar_add_test(NAME win_paddle_test LABEL ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/paddle_test.cpp
  LIBS quillmar_win quillmar_test_render onnxruntime::onnxruntime)
target_compile_definitions(win_paddle_test PRIVATE QUILLMAR_MODELS_DIR="${QUILLMAR_MODELS_DIR}")
# The library's own recognition batching is tested directly.
target_include_directories(win_paddle_test PRIVATE ${CMAKE_SOURCE_DIR}/libs/win/src)
