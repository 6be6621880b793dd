# What `cmake --install` and the Debian package put in place: quenlo_tool, its
# man page and its bash and zsh completions. The diagnostic programs, the
# service stand-in, the tests and the benchmarks stay in the build tree.
include(GNUInstallDirs)

# The man page and the completions, made at build time from the option tables
# that --help prints, so they never tell another story.
set(QUENLO_CLI_DOCS_DIR ${PROJECT_BINARY_DIR}/cli_docs)
set(QUENLO_MAN_PAGE ${QUENLO_CLI_DOCS_DIR}/quenlo_tool.1)
set(QUENLO_BASH_COMPLETION ${QUENLO_CLI_DOCS_DIR}/bash/quenlo_tool)
set(QUENLO_ZSH_COMPLETION ${QUENLO_CLI_DOCS_DIR}/zsh/_quenlo_tool)
find_program(QUENLO_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${QUENLO_MAN_PAGE} ${QUENLO_MAN_PAGE}.gz ${QUENLO_BASH_COMPLETION} ${QUENLO_ZSH_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUENLO_CLI_DOCS_DIR}/bash ${QUENLO_CLI_DOCS_DIR}/zsh
  # In an empty environment: help texts show settings, and what is installed
  # must show their built-in defaults, whatever the build's environment holds.
  COMMAND env -i $<TARGET_FILE:quenlo_cli_docs>
          ${QUENLO_MAN_PAGE} ${QUENLO_BASH_COMPLETION} ${QUENLO_ZSH_COMPLETION}
  # Without a name or a time stamp inside, the same page gives the same bytes.
  COMMAND ${QUENLO_GZIP} -9 -n -k -f ${QUENLO_MAN_PAGE}
  DEPENDS quenlo_cli_docs
  COMMENT "Writing the man page and the shell completions of quenlo_tool"
  VERBATIM)
add_custom_target(cli_docs ALL
  DEPENDS ${QUENLO_MAN_PAGE}.gz ${QUENLO_BASH_COMPLETION} ${QUENLO_ZSH_COMPLETION})

install(TARGETS quenlo_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QUENLO_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUENLO_BASH_COMPLETION}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# Debian's zsh reads the completions of packages under /usr from
# vendor-completions, and those of local installs from site-functions. The
# prefix is known only when installing (cmake --install --prefix, CPack).
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(quenlo_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
  else()
    set(quenlo_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  endif()
  file(INSTALL \"${QUENLO_ZSH_COMPLETION}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${quenlo_zsh_dir}\")
")

# The Debian package: `cpack -G DEB` in a build directory, or
# `cmake --workflow --preset package`. Its dependencies are those of the
# binary's shared libraries (dpkg-shlibdeps), and FFmpeg, which the video
# commands run.
set(QUENLO_PACKAGE_MAINTAINER "quenlo_tools maintainers <maintainers@quenlo-tools.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlo-tools)
set(CPACK_PACKAGE_CONTACT ${QUENLO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "geotag street-level photos and video frames and upload them to Quenlo")
# Lines of the control file's long description; CPack indents them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "quenlo_tool works out where and when each photo or video frame was taken\n"
    "(from EXIF data, a GPX track, an NMEA log, or the GPS telemetry of GoPro,\n"
    "CAMM and BlackVue videos), cuts the images into sequences, writes one JSON\n"
    "description file beside them, and uploads them to the Quenlo photo-mapping\n"
    "service over a resumable protocol.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
