# Logging set-up shared by every program and layer.
add_library(tolvane-logging STATIC
  src/base/logging/velk-logging.cpp
  src/base/logging/velk-log-values.cpp
  src/base/logging/velk-utf8.cpp)
target_include_directories(tolvane-logging PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tolvane-logging PUBLIC easyloggingpp tolvane-platform Qt5::Core)
tolvane_warnings(tolvane-logging)
# Test builds: the size bound can be lowered (velk-test-seams.h), the checks' clock held.
if(TOLVANE_TEST_SEAMS)
  target_compile_definitions(tolvane-logging PRIVATE TOLVANE_TEST_SEAMS=1)
endif()
list(APPEND TOLVANE_LAYER_TARGETS tolvane-logging)
