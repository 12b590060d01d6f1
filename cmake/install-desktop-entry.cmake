# Run by `cmake --install` (see DesktopEntry.cmake): writes the menu entry and the autostart
# entry for the prefix being installed into and installs them, the autostart entry where
# GNUInstallDirs puts the system configuration (/etc for the prefix /usr).

# A folder of GNUInstallDirs under the install-time prefix.
function(tolvane_full_dir relative out)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

# The configuration folder as GNUInstallDirs makes it: /etc for / and /usr, /etc/opt/... for a
# prefix under /opt.
function(tolvane_full_sysconfdir out)
  set(dir "${TOLVANE_DESKTOP_SYSCONFDIR}")
  if(NOT IS_ABSOLUTE "${dir}" AND dir STREQUAL "etc")
    if(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
      set(dir "/etc")
    elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
      set(dir "/etc${CMAKE_INSTALL_PREFIX}")
    endif()
  endif()
  tolvane_full_dir("${dir}" full)
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

tolvane_full_dir("${TOLVANE_DESKTOP_BINDIR}" bindir)
set(manager "${bindir}/tolvane-management")
# Exec is a command line: a path of other than plain characters goes in double quotes, with ",
# ` and $ escaped (check-install-prefix.cmake refused control characters, "%" and backslashes).
# The key is then a string value, in which the escapes' backslashes are doubled.
if(manager MATCHES "^[A-Za-z0-9/._+-]+$")
  set(exec "${manager}")
else()
  string(REGEX REPLACE "([\"`$])" "\\\\\\1" exec "${manager}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" TOLVANE_MANAGER_EXEC "${exec}")
set(TOLVANE_MANAGER_PATH "${manager}")

tolvane_full_dir("${TOLVANE_DESKTOP_DATADIR}/applications" applications)
tolvane_full_sysconfdir(sysconfdir)
# The menu's start opens the window; the start at login's runs quietly, its Exec the manager alone
# (users' copies and the start-at-login switch know the package's entry by it).
foreach(kind IN ITEMS menu autostart)
  if(kind STREQUAL "menu")
    set(TOLVANE_MANAGER_ARGUMENTS " --show")
    set(destination "${applications}")
  else()
    set(TOLVANE_MANAGER_ARGUMENTS "")
    set(destination "${sysconfdir}/xdg/autostart")
  endif()
  set(entry "${TOLVANE_DESKTOP_WORK}/${kind}/app.tolvane.Tolvane.desktop")
  configure_file("${TOLVANE_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
  # Outside the prefix (/etc) as an absolute destination is, for a packager that checks them.
  string(FIND "${destination}" "${CMAKE_INSTALL_PREFIX}/" at)
  if(NOT at EQUAL 0)
    list(APPEND CMAKE_ABSOLUTE_DESTINATION_FILES "${destination}/app.tolvane.Tolvane.desktop")
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${entry}")
endforeach()
