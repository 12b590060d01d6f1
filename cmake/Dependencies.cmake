# Every dependency comes from a Debian package (see scripts/install-deps.sh).
# moc, rcc and uic are turned on only where Qt objects, resources or forms live (the manager, the
# service, the manager's tests, and the resources of tolvane-commands and tolvane-pcsc): each
# target they are on for gets a generator step that starts a process and scans all its sources
# at every fresh build, in every tree.

find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Network Widgets Svg DBus)
find_package(OpenSSL 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(PCSC REQUIRED IMPORTED_TARGET libpcsclite)
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
pkg_check_modules(ELPP REQUIRED easyloggingpp)
pkg_check_modules(P11KIT REQUIRED p11-kit-1)   # only for <p11-kit/pkcs11.h>

# easylogging++ ships its source next to the header; one static copy for the whole build.
find_file(ELPP_SOURCE easylogging++.cc HINTS ${ELPP_INCLUDE_DIRS} /usr/include REQUIRED)
add_library(easyloggingpp STATIC ${ELPP_SOURCE})
target_include_directories(easyloggingpp SYSTEM PUBLIC ${ELPP_INCLUDE_DIRS})
target_compile_definitions(easyloggingpp
  PUBLIC ELPP_THREAD_SAFE ELPP_NO_DEFAULT_LOG_FILE ELPP_DISABLE_DEFAULT_CRASH_HANDLING ELPP_NO_CHECK_MACROS
  PRIVATE AUTO_INITIALIZE_EASYLOGGINGPP)
target_compile_options(easyloggingpp PRIVATE -w)
target_link_libraries(easyloggingpp PUBLIC Threads::Threads)

add_library(pkcs11_headers INTERFACE)
target_include_directories(pkcs11_headers SYSTEM INTERFACE ${P11KIT_INCLUDE_DIRS})

if(TOLVANE_BUILD_TESTS OR TOLVANE_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(TOLVANE_BUILD_TESTS)
  # QFINDTESTDATA's build folder, which no test uses, would put the checkout's path on every
  # desktop test's compile line (see tolvane_path_definitions).
  find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
  get_target_property(definitions Qt5::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER definitions EXCLUDE REGEX "^QT_TESTCASE_BUILDDIR=")
  set_target_properties(Qt5::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${definitions}")
endif()

# Paths of the build go on the compile lines of only the sources that name them:
#   tolvane_path_definitions(TARGET NAME="path"...)
# The compiler cache rewrites the checkout's path in include folders but not in definitions, so a
# path on every source's line would have each fresh checkout compile all of them anew.
function(tolvane_path_definitions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  foreach(definition IN LISTS ARGN)
    string(REGEX MATCH "^[A-Za-z_0-9]+" name "${definition}")
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|c)$" OR source MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} OUTPUT_VARIABLE path)
      file(STRINGS ${path} uses REGEX "${name}")
      if(uses)
        set_property(SOURCE ${path} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS "${definition}")
      endif()
    endforeach()
  endforeach()
endfunction()

if(TOLVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
