quillmar_add_test(NAME desktop_pipeline_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_test.cpp LIBS quillmar_desktop)
quillmar_add_test(NAME desktop_intake_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/intake_test.cpp LIBS quillmar_desktop)

# The pipeline without the shell, printing its events; driven as a child process.
add_executable(pipeline_harness ${CMAKE_CURRENT_LIST_DIR}/pipeline_harness.cpp)
set_target_properties(pipeline_harness PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(pipeline_harness PRIVATE quillmar_desktop)
quillmar_add_test(NAME desktop_pipeline_harness_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_harness_test.cpp LIBS quillmar_desktop)
add_dependencies(desktop_pipeline_harness_test pipeline_harness)
target_compile_definitions(desktop_pipeline_harness_test PRIVATE
  QUILLMAR_PIPELINE_HARNESS="$<TARGET_FILE:pipeline_harness>")
quillmar_add_test(NAME desktop_ocr_frame_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_frame_test.cpp LIBS quillmar_desktop)
quillmar_add_test(NAME desktop_ocr_backend_test LABEL ocr
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_backend_test.cpp LIBS quillmar_desktop)
target_compile_definitions(desktop_ocr_backend_test PRIVATE QUILLMAR_MODELS_DIR="${QUILLMAR_MODELS_DIR}")
quillmar_add_test(NAME desktop_ocr_frame_probe_test LABEL ocr
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_frame_probe_test.cpp
                  LIBS quillmar_desktop quillmar_test_render)
set_tests_properties(desktop_ocr_frame_probe_test PROPERTIES ENVIRONMENT "OMP_THREAD_LIMIT=1")
# The screen reader end to end on an X server of the test's own, with the system engine.
quillmar_add_test(NAME desktop_pipeline_ocr_x11_test LABEL x11 TIMEOUT 300
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_ocr_x11_test.cpp
                  LIBS quillmar_test_window quillmar_test_render)
add_dependencies(desktop_pipeline_ocr_x11_test pipeline_harness)
target_compile_definitions(desktop_pipeline_ocr_x11_test PRIVATE
  QUILLMAR_PIPELINE_HARNESS="$<TARGET_FILE:pipeline_harness>")
# The program starts itself again with one OpenMP thread per Tesseract engine; the harness
# gets the same limit from here, or the engines' spinning threads crowd each other out.
set_tests_properties(desktop_pipeline_ocr_x11_test PROPERTIES ENVIRONMENT "OMP_THREAD_LIMIT=1")
# Stopping the screen reader on the UI thread of the running application.
pkg_check_modules(QUILLMAR_PIPELINE_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst gtk+-3.0)
quillmar_add_test(NAME desktop_pipeline_stop_x11_test LABEL x11 TIMEOUT 300
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_stop_x11_test.cpp
                  LIBS quillmar_desktop quillmar_test_window quillmar_test_render
                       PkgConfig::QUILLMAR_PIPELINE_TEST_X11)
set_tests_properties(desktop_pipeline_stop_x11_test PROPERTIES ENVIRONMENT
  "OMP_THREAD_LIMIT=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/ubsan-webkit.supp;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/desktop/lsan-webkit.supp;NO_AT_BRIDGE=1")
# Whole game frames of the fixtures read by the system engine, as the screen reader reads them.
quillmar_add_test(NAME desktop_ocr_frame_read_test LABEL ocr
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocr_frame_read_test.cpp
                  LIBS quillmar_desktop opencv_core opencv_imgcodecs opencv_imgproc)
set_tests_properties(desktop_ocr_frame_read_test PROPERTIES ENVIRONMENT "OMP_THREAD_LIMIT=1")
