# The program measured as a process under a private X server: its idle CPU use, and the CPU
# a new chat line costs it. They need the tests' helpers for the servers, the windows and
# the child process.
if(TARGET quillmar_test_window)
  if(NOT TARGET quillmar_test_render)
    include(${CMAKE_SOURCE_DIR}/tests/support/chat_render.cmake)
  endif()
  foreach(name idle line_cost)
    quillmar_add_bench(NAME bench_${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_bench.cpp
      LIBS quillmar_test_window quillmar_test_render)
    add_dependencies(bench_${name} quillmar)
    target_compile_definitions(bench_${name} PRIVATE QUILLMAR_BINARY="$<TARGET_FILE:quillmar>"
      QUILLMAR_MODELS_DIR="${QUILLMAR_MODELS_DIR}")
  endforeach()
endif()
