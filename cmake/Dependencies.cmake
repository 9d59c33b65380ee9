find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(EXTTEXTCAT REQUIRED IMPORTED_TARGET libexttextcat)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs)
pkg_check_modules(POLYCLIPPING REQUIRED IMPORTED_TARGET polyclipping)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng16)

set(QUILLMAR_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH "Folder of the fetched dependencies")

# ONNX Runtime: the C/C++ headers and the CPU runtime, both fetched into .deps/ by
# scripts/setup.sh. The library is linked by its full path and found at run time through the
# build RPATH, so tests and the application run without LD_LIBRARY_PATH.
set(QUILLMAR_ORT_DIR "${QUILLMAR_DEPS_DIR}/onnxruntime")
if(NOT EXISTS "${QUILLMAR_ORT_DIR}/include/onnxruntime_cxx_api.h"
   OR NOT EXISTS "${QUILLMAR_ORT_DIR}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${QUILLMAR_ORT_DIR}: run scripts/setup.sh")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QUILLMAR_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${QUILLMAR_ORT_DIR}/include")

# PP-OCR models for the OCR tests; models/paddle holds them under the names the engine loads.
set(QUILLMAR_MODELS_DIR "${QUILLMAR_DEPS_DIR}/models")
