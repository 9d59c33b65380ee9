quillmar_add_test(NAME desktop_stream_test LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp LIBS quillmar_desktop)

# The stream page in headless Chromium against the real server (a program of its own that the
# browser test drives); Debian's chromium and playwright-core come from scripts/setup.sh.
add_executable(stream_page_host ${CMAKE_CURRENT_LIST_DIR}/stream_page_host.cpp)
set_target_properties(stream_page_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(stream_page_host PRIVATE quillmar_desktop quillmar_test_support)
find_program(QUILLMAR_NODE node)
if(QUILLMAR_NODE)
  add_test(NAME web_stream_page_test
           COMMAND ${QUILLMAR_NODE} --test ${CMAKE_SOURCE_DIR}/tests/web/stream_page.test.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(web_stream_page_test PROPERTIES LABELS integration TIMEOUT 300
    ENVIRONMENT "QUILLMAR_STREAM_HOST=$<TARGET_FILE:stream_page_host>")
endif()

# The server under a flood of connections runs in that program, with a descriptor limit of its own.
add_dependencies(desktop_stream_test stream_page_host)
target_compile_definitions(desktop_stream_test PRIVATE
  QUILLMAR_STREAM_PAGE_HOST="$<TARGET_FILE:stream_page_host>")
