quillmar_add_bench(NAME bench_detect SOURCES ${CMAKE_CURRENT_LIST_DIR}/detect_bench.cpp LIBS quillmar_core)
