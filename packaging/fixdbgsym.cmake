# Run by CPack after it built the packages (CPACK_POST_BUILD_SCRIPTS): the
# debug-symbols package as CPack makes it lists its files' checksums under
# the build folder's paths, so `dpkg --verify` can check none of them, and
# marks the .debug files executable. Rebuilds it with the checksums under
# the installed paths and the files 0644.
foreach(pkg IN LISTS CPACK_PACKAGE_FILES)
  if(NOT pkg MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-fixed)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${pkg} ${tree} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${pkg} failed")
  endif()
  file(GLOB_RECURSE debug_files ${tree}/usr/*)
  foreach(f IN LISTS debug_files)
    file(CHMOD ${f} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  # "<md5>  <anything>/usr/lib/debug/..." becomes "<md5>  usr/lib/debug/...".
  file(STRINGS ${tree}/DEBIAN/md5sums sums)
  set(fixed "")
  foreach(line IN LISTS sums)
    string(REGEX REPLACE "^([0-9a-f]+  ).*/(usr/lib/debug/.*)$" "\\1\\2" line "${line}")
    string(APPEND fixed "${line}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${fixed}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${pkg} OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${pkg} failed")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
