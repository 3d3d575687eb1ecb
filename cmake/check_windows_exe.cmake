# Run by cpack before it zips the staged files: multistream.exe is shipped alone, so it must need
# no DLL beyond those every Windows has, and must carry its application manifest (long paths,
# Windows 10, UTF-8 code page), without which Windows runs it with the old limits and code page.
file(GLOB_RECURSE exes "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe")
if(NOT exes)
  message(FATAL_ERROR "check_windows_exe: no .exe in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(exe IN LISTS exes)
  get_filename_component(name "${exe}" NAME)
  execute_process(COMMAND "${CPACK_OBJDUMP}" -p "${exe}" OUTPUT_VARIABLE dump
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check_windows_exe: ${CPACK_OBJDUMP} -p ${exe} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
  foreach(line IN LISTS names)
    string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    if(NOT dll MATCHES "^(kernel32|msvcrt|ws2_32|mswsock|user32|advapi32|shell32)\\.dll$"
       AND NOT dll MATCHES "^api-ms-win-")
      message(FATAL_ERROR "${name} needs ${dll}, which Windows does not ship")
    endif()
  endforeach()

  # Resource type 24 is RT_MANIFEST.
  if(NOT dump MATCHES "Entry: ID: 0x000018,")
    message(FATAL_ERROR "${name} has no application manifest")
  endif()
  foreach(setting longPathAware activeCodePage 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a)
    file(STRINGS "${exe}" found REGEX "${setting}" LIMIT_COUNT 1)
    if(NOT found)
      message(FATAL_ERROR "the manifest in ${name} lacks ${setting}")
    endif()
  endforeach()
endforeach()
