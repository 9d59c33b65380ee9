quillmar_add_test(NAME desktop_diagnostics_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnostics_test.cpp LIBS quillmar_desktop)
