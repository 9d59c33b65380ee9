quillmar_add_bench(NAME bench_tracker SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracker_bench.cpp LIBS quillmar_core)
