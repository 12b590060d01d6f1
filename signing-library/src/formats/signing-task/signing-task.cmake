# The signing task records both formats and the commands share (the PIN is wiped with them).
add_library(tolvane-signing-task STATIC src/formats/signing-task/velk-signing-task.cpp)
target_include_directories(tolvane-signing-task PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(tolvane-signing-task PUBLIC tolvane-core-certificate Qt5::Core PRIVATE OpenSSL::Crypto)
tolvane_warnings(tolvane-signing-task)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-signing-task)
