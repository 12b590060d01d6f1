# Read by cpack before it packs: a package whose changelog does not name its version is not made.
if(CPACK_TOLVANE_CHANGELOG_ERROR)
  message(FATAL_ERROR "${CPACK_TOLVANE_CHANGELOG_ERROR}")
endif()
