# The first streamed piece of a translation from the gateway's write to the delta event,
# against a bare read of the same piece; the fake gateway is the tests' own server.
quillmar_add_bench(NAME bench_incoming
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/incoming_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/fake_http_server.cpp
  LIBS quillmar_desktop)
target_include_directories(bench_incoming PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
