# Subsystem 1: certificate and encoding core, the union of its three parts.
add_library(tolvane-core INTERFACE)
foreach(part tolvane-core-der tolvane-core-certificate tolvane-core-runtime)
  if(TARGET ${part})
    target_link_libraries(tolvane-core INTERFACE ${part})
  endif()
endforeach()
list(APPEND TOLVANE_LAYER_TARGETS tolvane-core)
