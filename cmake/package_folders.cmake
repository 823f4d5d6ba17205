# Run by cpack after the packages' files are installed into its staging
# folder and before they are packed: every folder there becomes 0755.
# The folders that an install makes have the mode 0755 less the umask of
# whoever builds; the files already have the modes of their install rules.
foreach(top IN ITEMS "${CPACK_TEMPORARY_DIRECTORY}" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  if(NOT top OR NOT IS_DIRECTORY "${top}")
    continue()
  endif()
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${top}/*")
  foreach(entry IN ITEMS "${top}" ${entries})
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endforeach()
