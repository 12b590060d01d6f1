# Warnings for our own targets only; third-party code is compiled with its own flags.
function(tolvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
