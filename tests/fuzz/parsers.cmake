# libFuzzer targets of the other readers of outside input; built with the chat parsers'
# targets (chat_parse.cmake) by scripts/test.sh. The readers outside the core library are
# compiled into their targets from their own source files, so that the fuzz build never
# builds the desktop or platform libraries whole.
if(QUILLMAR_FUZZ)
  set(quillmar_fuzz_root ${CMAKE_SOURCE_DIR})
  add_executable(fuzz_sse_decoder ${CMAKE_CURRENT_LIST_DIR}/fuzz_sse_decoder.cpp)
  add_executable(fuzz_provider_stream ${CMAKE_CURRENT_LIST_DIR}/fuzz_provider_stream.cpp)
  add_executable(fuzz_account_answers ${CMAKE_CURRENT_LIST_DIR}/fuzz_account_answers.cpp)
  add_executable(fuzz_update_manifest ${CMAKE_CURRENT_LIST_DIR}/fuzz_update_manifest.cpp
    ${quillmar_fuzz_root}/apps/desktop/native/src/updates/update_manifest.cpp)
  target_link_libraries(fuzz_update_manifest PRIVATE PkgConfig::SODIUM)
  add_executable(fuzz_command_args ${CMAKE_CURRENT_LIST_DIR}/fuzz_command_args.cpp)
  add_executable(fuzz_settings ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings.cpp
    ${quillmar_fuzz_root}/apps/desktop/native/src/config.cpp
    ${quillmar_fuzz_root}/apps/desktop/native/src/slow_disk.cpp)
  add_executable(fuzz_steam_vdf ${CMAKE_CURRENT_LIST_DIR}/fuzz_steam_vdf.cpp
    ${quillmar_fuzz_root}/libs/win/src/steam.cpp
    ${quillmar_fuzz_root}/libs/win/src/linux/steam_linux.cpp)
  target_include_directories(fuzz_steam_vdf PRIVATE
    ${quillmar_fuzz_root}/libs/win/include ${quillmar_fuzz_root}/libs/win/src)

  foreach(target fuzz_update_manifest fuzz_command_args fuzz_settings)
    target_include_directories(${target} PRIVATE
      ${quillmar_fuzz_root}/apps/desktop/native/include ${quillmar_fuzz_root}/apps/desktop/native/src)
  endforeach()
  foreach(target fuzz_sse_decoder fuzz_provider_stream fuzz_account_answers fuzz_update_manifest
                 fuzz_command_args fuzz_settings fuzz_steam_vdf)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -O1)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE quillmar_core)
  endforeach()
endif()
