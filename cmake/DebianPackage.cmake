# The Debian package: CPack's DEB generator packs what the install rules put under the prefix /usr
# of a tree that is already built (scripts/make-deb.sh), with the files Debian wants beside them.
# Packing builds nothing: the install step does not build `all` first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The package's version is the project's: its changelog's latest entry is written with it. The
# Debian revision and the maintainer come from that entry, as dpkg-parsechangelog reads them.
set(TOLVANE_DEB_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian ${TOLVANE_DEB_CHANGELOG} @ONLY)
file(STRINGS ${TOLVANE_DEB_CHANGELOG} entry_line LIMIT_COUNT 1 REGEX "^tolvane \\(")
file(STRINGS ${TOLVANE_DEB_CHANGELOG} signature_line LIMIT_COUNT 1 REGEX "^ -- ")
string(REGEX MATCH "^tolvane \\(([^-)]+)-([^)]+)\\)" entry_line "${entry_line}")
set(TOLVANE_DEB_UPSTREAM_VERSION "${CMAKE_MATCH_1}")
set(TOLVANE_DEB_REVISION "${CMAKE_MATCH_2}")
string(REGEX MATCH "^ -- (.+>)  " signature_line "${signature_line}")
set(TOLVANE_DEB_MAINTAINER "${CMAKE_MATCH_1}")
# Checked when the package is made (not here: the main job's build does not need the changelog).
if(NOT TOLVANE_DEB_UPSTREAM_VERSION STREQUAL PROJECT_VERSION OR NOT TOLVANE_DEB_MAINTAINER)
  set(CPACK_TOLVANE_CHANGELOG_ERROR
      "packaging/changelog.Debian's latest entry is not for version @PROJECT_VERSION@-<revision> with a maintainer line: add one")
endif()

# Files only the package carries, laid out as they are installed: Debian's copyright and changelog,
# and the per-user removal command with the scripts it runs.
set(staging ${CMAKE_CURRENT_BINARY_DIR}/debian-files)
set(doc ${staging}/usr/share/doc/tolvane)
file(REMOVE_RECURSE ${staging})
file(MAKE_DIRECTORY ${doc})
# A file of the checkout into the staging folder with the given mode: its content, also where the
# checkout holds a link to it (the package must carry the file, not the link).
function(tolvane_deb_file source folder)
  get_filename_component(real ${PROJECT_SOURCE_DIR}/${source} REALPATH)
  file(COPY ${real} DESTINATION ${folder} FILE_PERMISSIONS ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
endfunction()
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(executable ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
tolvane_deb_file(packaging/copyright ${doc} ${readable})
# Without a time stamp in the gzip header, so the same changelog packs the same.
execute_process(COMMAND gzip -9nc ${TOLVANE_DEB_CHANGELOG} OUTPUT_FILE ${doc}/changelog.Debian.gz
                RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${TOLVANE_DEB_CHANGELOG}")
endif()
# A manual page for each program, compressed as the changelog, in the section its name ends with.
file(GLOB manual_pages ${PROJECT_SOURCE_DIR}/packaging/man/*.[18])
foreach(page IN LISTS manual_pages)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\." "" section ${name})
  file(MAKE_DIRECTORY ${staging}/usr/share/man/man${section})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  execute_process(COMMAND gzip -9nc ${page} OUTPUT_FILE ${staging}/usr/share/man/man${section}/${name}.gz
                  RESULT_VARIABLE gzipped)
  if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${page}")
  endif()
endforeach()
tolvane_deb_file(packaging/tolvane-remove-user-data ${staging}/usr/bin ${executable})
tolvane_deb_file(scripts/uninstall.sh ${staging}/usr/share/tolvane ${executable})
tolvane_deb_file(scripts/running-programs.sh ${staging}/usr/share/tolvane ${readable})
# The signing port held by the system for every user: the socket and the dispatcher's units, and
# the dispatcher (below), in the package only (a home install binds the port from its service).
foreach(unit tolvane-dispatch.socket tolvane-dispatch.service)
  tolvane_deb_file(packaging/systemd/${unit} ${staging}/lib/systemd/system ${readable})
endforeach()
install(TARGETS tolvane-dispatch RUNTIME DESTINATION libexec/tolvane COMPONENT dispatcher EXCLUDE_FROM_ALL)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};tolvane;ALL;/;${PROJECT_BINARY_DIR};tolvane;dispatcher;/")
# Every file under /etc is a configuration file: a user's change survives an upgrade, a purge
# removes it.
set(control ${CMAKE_CURRENT_BINARY_DIR}/debian-control)
file(WRITE ${control}/conffiles "/etc/xdg/autostart/app.tolvane.Tolvane.desktop\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOLVANE_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "${TOLVANE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "smart-card e-signature service for web pages, with a tray manager")
# Lines of at most 80 characters, as Debian's tools show them; an empty line parts paragraphs.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Tolvane signs documents (CAdES, XAdES) for web pages with the key of a smart\n"
  "card or a PKCS#11 token. A local HTTPS service on 127.0.0.1:16357 answers the\n"
  "pages' requests, a tray manager starts it at login and shows the cards, and a\n"
  "native-messaging host answers a browser extension.\n"
  "\n"
  "Each user's first start makes that user's local TLS material and the browsers'\n"
  "trust of it; tolvane-remove-user-data removes them for one user.")
# The programs' libraries as dpkg-shlibdeps finds them, and the programs they start: certutil for
# the removal of a user's root from the browsers' stores (the service adds it through NSS itself),
# pcscd for the card readers, xdg-open for the pages the manager opens; deb-systemd-helper for the
# maintainer scripts, and ss for the services that hold the port when the socket takes it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnss3-tools, pcscd, xdg-utils, init-system-helpers (>= 1.54~), iproute2")
# The toolkit's own texts in Turkish; without them they stay in English.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qttranslations5-l10n")
# The maintainer scripts enable and start the socket where systemd runs (deb-systemd-helper).
set(maintainer_scripts)
foreach(script postinst prerm postrm)
  tolvane_deb_file(packaging/maintainer/${script} ${control} ${executable})
  list(APPEND maintainer_scripts ${control}/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${control}/conffiles ${maintainer_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
# Installed under the prefix /usr with DESTDIR, so that install-time rules see the real prefix
# (the entries' Exec=, /etc for the autostart entry).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALLED_DIRECTORIES "${staging};/")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-checks.cmake)
include(CPack)
