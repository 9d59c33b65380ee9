# The whole road under Xvfb: the program as a process, a game window, a fake gateway.
quillmar_add_test(NAME desktop_e2e_x11_test LABEL x11 TIMEOUT 900
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_x11_test.cpp
                  LIBS quillmar_test_window quillmar_test_render)
add_dependencies(desktop_e2e_x11_test quillmar)
target_compile_definitions(desktop_e2e_x11_test PRIVATE QUILLMAR_BINARY="$<TARGET_FILE:quillmar>"
  QUILLMAR_ARTIFACTS_DIR="${CMAKE_SOURCE_DIR}/build/test-artifacts" QUILLMAR_MODELS_DIR="${QUILLMAR_MODELS_DIR}")
