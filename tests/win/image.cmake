quillmar_add_test(NAME win_image_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp
  LIBS quillmar_win opencv_core opencv_imgcodecs)
