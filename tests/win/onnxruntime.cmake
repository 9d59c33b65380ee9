quillmar_add_test(NAME win_onnxruntime_test LABEL ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/onnxruntime_test.cpp
  LIBS onnxruntime::onnxruntime)
target_compile_definitions(win_onnxruntime_test PRIVATE QUILLMAR_MODELS_DIR="${QUILLMAR_MODELS_DIR}")
