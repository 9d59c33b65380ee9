# The front-end pages in headless Chromium (Debian's chromium, driven by playwright-core from
# .deps/node_modules, both installed by scripts/setup.sh) against a fake of the native bridge.
find_program(QUILLMAR_NODE node)
if(QUILLMAR_NODE)
  add_test(NAME web_pages_test
           COMMAND ${QUILLMAR_NODE} --test --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/pages.test.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(web_pages_test PROPERTIES LABELS integration TIMEOUT 1500)
else()
  message(WARNING "node not found: the page tests are not registered (run scripts/setup.sh)")
endif()
