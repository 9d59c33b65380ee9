# The reading choice and language tables, pure.
quillmar_add_test(NAME win_winocr_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/winocr_test.cpp LIBS quillmar_win)

# Tesseract with the installed languages reading chat lines drawn by the test renderer.
quillmar_add_test(NAME win_winocr_read_test LABEL ocr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/winocr_read_test.cpp
  LIBS quillmar_win quillmar_test_render)
set_tests_properties(win_winocr_read_test PROPERTIES ENVIRONMENT "OMP_THREAD_LIMIT=1")
