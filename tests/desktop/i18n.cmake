quillmar_add_test(NAME desktop_i18n_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/i18n_test.cpp LIBS quillmar_desktop)
