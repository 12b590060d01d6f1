# Debian's hardening for the installed programs, from dpkg-buildflags with every feature on:
# stack protector, fortified functions, read-only relocations bound at start. The optimisation,
# the debug information and the prefix maps stay the build type's and ours.
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
function(tolvane_buildflags variable out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${DPKG_BUILDFLAGS} --get ${variable}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()
tolvane_buildflags(CPPFLAGS hardening_cppflags)
tolvane_buildflags(CXXFLAGS hardening_cxxflags)
tolvane_buildflags(LDFLAGS hardening_ldflags)
add_compile_options(${hardening_cppflags} ${hardening_cxxflags})
add_link_options(${hardening_ldflags})
