# Subsystem 1: certificate and encoding core, the union of its three parts.
add_library(tolvane-core INTERFACE)
target_link_libraries(tolvane-core INTERFACE tolvane-core-der tolvane-core-certificate tolvane-core-runtime)
list(APPEND TOLVANE_LAYER_TARGETS tolvane-core)
