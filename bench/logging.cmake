quillmar_add_bench(NAME bench_logging SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_bench.cpp LIBS quillmar_desktop)
