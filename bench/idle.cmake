# The program's idle CPU use, measured on the program itself under a private X server; it
# needs the tests' helpers for the servers, the game window and the child process.
if(TARGET quillmar_test_window)
  if(NOT TARGET quillmar_test_render)
    include(${CMAKE_SOURCE_DIR}/tests/support/chat_render.cmake)
  endif()
  quillmar_add_bench(NAME bench_idle SOURCES ${CMAKE_CURRENT_LIST_DIR}/idle_bench.cpp
    LIBS quillmar_test_window quillmar_test_render)
  add_dependencies(bench_idle quillmar)
  target_compile_definitions(bench_idle PRIVATE QUILLMAR_BINARY="$<TARGET_FILE:quillmar>"
    QUILLMAR_MODELS_DIR="${QUILLMAR_MODELS_DIR}")
endif()
