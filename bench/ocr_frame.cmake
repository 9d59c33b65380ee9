# The screen reader's cost of an unchanged frame (crop, brightness grid, change test) beside a
# full PP-OCR read of the same frame, in one program so that the two compare as a ratio.
if(NOT TARGET quillmar_test_render)
  include(${CMAKE_SOURCE_DIR}/tests/support/chat_render.cmake)
endif()
quillmar_add_bench(NAME bench_ocr_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_frame_bench.cpp
  LIBS quillmar_desktop quillmar_test_render)
target_compile_definitions(bench_ocr_frame PRIVATE QUILLMAR_MODELS_DIR="${QUILLMAR_MODELS_DIR}")
