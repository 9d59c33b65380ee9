# Recordings written into temp folders by the real writer thread and event tap.
quillmar_add_test(NAME desktop_recorder_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_test.cpp
                  LIBS quillmar_desktop opencv_core opencv_imgcodecs)

# A recorded session of the pipeline harness on an X server of the test's own, checked
# file by file.
quillmar_add_test(NAME desktop_recording_x11_test LABEL x11 TIMEOUT 300
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_x11_test.cpp
                  LIBS quillmar_test_window quillmar_test_render opencv_core opencv_imgcodecs)
add_dependencies(desktop_recording_x11_test pipeline_harness)
target_compile_definitions(desktop_recording_x11_test PRIVATE
  QUILLMAR_PIPELINE_HARNESS="$<TARGET_FILE:pipeline_harness>")
