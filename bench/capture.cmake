# Capture needs an X server: the bench starts one of its own with the tests' helper.
if(TARGET quillmar_test_window)
  quillmar_add_bench(NAME bench_capture SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp
    LIBS quillmar_win quillmar_test_window)
endif()
