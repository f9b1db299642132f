# Tests of the file model: information and listings, types and editor content, checksums, and
# event commands. Included from veldrun/CMakeLists.txt.
foreach(_files_test file filetype events)
  set(_files_src ${PROJECT_SOURCE_DIR}/tests/unit/${_files_test}_test.cpp)
  if(EXISTS ${_files_src})
    veldrun_test(NAME ${_files_test}_test SOURCES ${_files_src} LIBS veldrun_core)
  endif()
endforeach()
