# Run by cpack once it has made the packages.  A .deb is an ar archive of
# three members (debian-binary, control.tar.*, data.tar.*), and cpack
# writes into each member's header the mode of the file it packed, which
# the umask of whoever builds decides.  Each header's mode becomes 100644,
# dpkg-deb's own, so that the packages are the same bytes under any umask.
#
# An ar archive: the 8 bytes "!<arch>\n", then each member: a 60-byte
# header (name 16, time 12, owner 6, group 6, mode 8, size 10, "`\n"), the
# member's bytes, and one byte of padding after an odd size.
file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode" "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" total)
  set(offset 8)
  while(offset LESS total)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 58 2 magic)
    if(NOT magic STREQUAL "`\n")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    math(EXPR mode_at "${offset} + 40")
    execute_process(COMMAND dd "of=${package}" bs=1 "seek=${mode_at}" count=8 conv=notrunc status=none
      INPUT_FILE "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode" COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${size} + (${size} % 2)")
  endwhile()
endforeach()
