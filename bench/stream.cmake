quillmar_add_bench(NAME bench_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_bench.cpp LIBS quillmar_desktop)
