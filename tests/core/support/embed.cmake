quillmar_embed_folder(NAME embed_test_files FOLDER ${CMAKE_SOURCE_DIR}/tests/fixtures/embed)
quillmar_add_test(NAME core_embed_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/embed_test.cpp
                  LIBS quillmar_core quillmar_embedded_embed_test_files)
