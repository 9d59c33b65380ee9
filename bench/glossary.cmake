quillmar_add_bench(NAME bench_glossary SOURCES ${CMAKE_CURRENT_LIST_DIR}/glossary_bench.cpp LIBS quillmar_core)
