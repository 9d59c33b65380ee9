# libFuzzer targets of the chat parsers; built by scripts/test.sh with clang in build/fuzz.
if(QUILLMAR_FUZZ)
  # Coverage feedback from inside the library, not only from the fuzz entry points, and
  # optimised code: unoptimised instrumented parsers run only a few inputs a second.
  target_compile_options(quillmar_core PRIVATE -fsanitize=fuzzer-no-link -O1)

  add_executable(fuzz_chat_parse_ocr_lines
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_chat_parse_ocr_lines.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../support/ocr_frames.cpp)
  target_include_directories(fuzz_chat_parse_ocr_lines PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
  add_executable(fuzz_console_log_line ${CMAKE_CURRENT_LIST_DIR}/fuzz_console_log_line.cpp)

  foreach(target fuzz_chat_parse_ocr_lines fuzz_console_log_line)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -O1)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE quillmar_core)
  endforeach()
endif()
