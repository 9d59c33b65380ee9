# The message translation flow and the warm-up against fake services on 127.0.0.1.
quillmar_add_test(NAME core_message_test LABEL integration TSAN
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_test.cpp LIBS quillmar_core)
quillmar_add_test(NAME core_warm_up_test LABEL integration
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/warm_up_test.cpp LIBS quillmar_core)
