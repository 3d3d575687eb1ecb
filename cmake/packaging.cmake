# Install rules and CPack: on Linux the usual tree (bin/, share/doc/multistream/, the manual page)
# and a .deb of it; for Windows the zip of one folder, multistream/, that users unpack anywhere.

# The README's pages of their own (guide/), in the order its links give them.
set(MULTISTREAM_GUIDE guide/around-the-clock.md guide/restarts.md guide/on-the-air.md
  guide/stalls-and-metrics.md guide/past-one-machine.md)

if(WIN32)
  # multistream.exe, its supervisor, the supervisor's scheduled task, the README, its
  # troubleshooting page and the example side by side, as the README's Windows steps expect, and
  # the README's own pages in guide/, where its links find them.
  install(TARGETS multistream multistream-supervisor RUNTIME DESTINATION .)
  install(FILES README.md TROUBLESHOOTING.md config.example.yaml
    ${CMAKE_BINARY_DIR}/multistream-task.xml DESTINATION .)
  install(FILES ${MULTISTREAM_GUIDE} DESTINATION guide)
else()
  include(GNUInstallDirs)
  install(TARGETS multistream RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/multistream)
  # Debian's rules: manual pages and changelogs compressed with gzip -9n (no name or time in
  # the header, so the package is reproducible).
  set(gz ${CMAKE_BINARY_DIR}/packaging)
  add_custom_command(OUTPUT ${gz}/multistream.1.gz ${gz}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gz}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/doc/multistream.1 > ${gz}/multistream.1.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${gz}/changelog.gz
    DEPENDS doc/multistream.1 packaging/changelog
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  add_custom_target(compressed_docs ALL DEPENDS ${gz}/multistream.1.gz ${gz}/changelog.gz)
  install(FILES ${gz}/multistream.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md TROUBLESHOOTING.md config.example.yaml packaging/copyright
    ${gz}/changelog.gz DESTINATION ${docdir})
  install(FILES ${MULTISTREAM_GUIDE} DESTINATION ${docdir}/guide)
  # An example only, for the administrator to copy and fill in: the folder and the account are
  # theirs to choose.
  install(FILES packaging/multistream.service DESTINATION ${docdir}/examples)
endif()

set(CPACK_PACKAGE_NAME multistream)
set(CPACK_PACKAGE_VENDOR "The multistream developers")
set(CPACK_PACKAGE_CONTACT "multistream maintainers <maintainers@users.noreply.c-seed-07093f6b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publish one video file to several live-stream channels")
# Wrapped at 80 columns, as a package's description is read in a terminal.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "multistream loops one video file in real time to several live-stream channels\n"
  "of one streaming server (RTMP, for example) at once: one ffmpeg encoder per\n"
  "stream key, each encoding with NVIDIA's h264_nvenc and publishing as FLV. It\n"
  "shows a status screen with one line per stream (frame rate, bitrate, speed)\n"
  "and the stream keys masked.\n"
  ".\n"
  "It reads its settings (server, stream keys, video file, progress port) from\n"
  "config.yaml in the folder it is started in, and runs until every encoder has\n"
  "ended.")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

# The .deb, for Debian and its derivatives.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The encoder it starts; without it every stream fails at once, but it may come from elsewhere.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ffmpeg)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME multistream-${PROJECT_VERSION}-windows-x86_64)
  # One folder named multistream in the zip, whatever the zip's own name.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX /multistream)
  # Refuses to package an exe that needs a DLL beyond those every Windows has, or that lacks its
  # application manifest.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/check_windows_exe.cmake)
  set(CPACK_OBJDUMP ${CMAKE_OBJDUMP})

  # The exe's resources say what the package says: its version, name, vendor, summary and the
  # copyright line of packaging/copyright.
  file(STRINGS packaging/copyright copyright REGEX "^Copyright: " LIMIT_COUNT 1)
  string(REGEX REPLACE "^Copyright: " "Copyright " MULTISTREAM_COPYRIGHT "${copyright}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/copyright)
  set(resources ${CMAKE_BINARY_DIR}/resources)
  configure_file(src/multistream_version.h.in ${resources}/multistream_version.h @ONLY)
  configure_file(src/multistream.manifest.in ${resources}/multistream.manifest @ONLY)
  set_source_files_properties(src/multistream.rc PROPERTIES INCLUDE_DIRECTORIES ${resources}
    OBJECT_DEPENDS "${resources}/multistream_version.h;${resources}/multistream.manifest")
else()
  set(CPACK_GENERATOR DEB)
endif()

include(CPack)
