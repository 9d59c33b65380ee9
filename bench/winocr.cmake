# The system OCR engine (Tesseract) reading the six-line chat sample drawn by the test renderer.
if(NOT TARGET quillmar_test_render)
  include(${CMAKE_SOURCE_DIR}/tests/support/chat_render.cmake)
endif()
quillmar_add_bench(NAME bench_winocr SOURCES ${CMAKE_CURRENT_LIST_DIR}/winocr_bench.cpp
  LIBS quillmar_win quillmar_test_render)
