quillmar_add_bench(NAME bench_chat_patterns SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_patterns_bench.cpp LIBS quillmar_core)
