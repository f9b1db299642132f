# The database engine's robustness tests: crash consistency, fault injection through the
# I/O seam, the model test and corrupted files. Included from storage/kv/CMakeLists.txt; one
# executable per test file, test names prefixed "kv_".
foreach(_kvr_name crash fault model corrupt)
  set(_kvr_src ${PROJECT_SOURCE_DIR}/tests/unit/kv_${_kvr_name}_test.cpp)
  if(EXISTS ${_kvr_src})
    veldrun_test(NAME kv_${_kvr_name}_test SOURCES ${_kvr_src} LIBS veldrun_kv)
  endif()
endforeach()

# The model test round-trips its files through `veldrun-kv dump` / `load` when the tool is built;
# tools/ is configured after storage/kv, so look for its target once everything is declared.
function(_kv_robust_link_tool)
  if(TARGET kv_model_test AND TARGET veldrun-kv)
    target_compile_definitions(kv_model_test PRIVATE KV_TOOL_PATH="$<TARGET_FILE:veldrun-kv>")
    add_dependencies(kv_model_test veldrun-kv)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kv_robust_link_tool)
