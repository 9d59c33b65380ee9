# Reads the six-line chat sample drawn by the test renderer with the PP-OCR test models. The
# renderer is the tests' own; a build without tests (release) builds it here.
if(NOT TARGET quillmar_test_render)
  include(${CMAKE_SOURCE_DIR}/tests/support/chat_render.cmake)
endif()
quillmar_add_bench(NAME bench_paddle SOURCES ${CMAKE_CURRENT_LIST_DIR}/paddle_bench.cpp
  LIBS quillmar_win quillmar_test_render onnxruntime::onnxruntime)
target_compile_definitions(bench_paddle PRIVATE QUILLMAR_MODELS_DIR="${QUILLMAR_MODELS_DIR}")
# The bare-model figures replay the engine's own model runs, recorded through its models.
target_include_directories(bench_paddle PRIVATE ${CMAKE_SOURCE_DIR}/libs/win/src)
