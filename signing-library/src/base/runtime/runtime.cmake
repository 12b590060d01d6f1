# The run-time helpers: run with time-out, local probes, computer identity and the
# shared settings.
add_library(tolvane-core-runtime STATIC
  src/base/runtime/velk-runtime-task.cpp
  src/base/runtime/velk-runtime-probe.cpp
  src/base/runtime/velk-computer-fingerprint.cpp
  src/base/runtime/velk-shared-snapshot.cpp
  src/base/runtime/velk-title-case.cpp)
target_include_directories(tolvane-core-runtime PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tolvane-core-runtime
  PUBLIC Qt5::Core Threads::Threads
  PRIVATE tolvane-logging tolvane-platform Qt5::Network)
tolvane_warnings(tolvane-core-runtime)
# Test builds: the snapshot lock's wait can be set by a test.
if(TOLVANE_TEST_SEAMS)
  target_compile_definitions(tolvane-core-runtime PRIVATE TOLVANE_TEST_SEAMS=1)
endif()
list(APPEND TOLVANE_LAYER_TARGETS tolvane-core-runtime)
