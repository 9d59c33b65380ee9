# The Cairo/Pango chat renderer links the platform layer (its images) and pango, so it is a
# library of its own: tests that draw no chat do not pull either in.
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo)
add_library(quillmar_test_render STATIC ${CMAKE_CURRENT_LIST_DIR}/render/chat_render.cpp)
target_include_directories(quillmar_test_render PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(quillmar_test_render PUBLIC quillmar_core quillmar_win
  PRIVATE PkgConfig::PANGOCAIRO)
