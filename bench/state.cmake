quillmar_add_bench(NAME bench_state SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_bench.cpp LIBS quillmar_desktop)
