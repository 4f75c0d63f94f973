# The Debian package: the program under lib/vexilo-client with a start link in bin/, the data
# templates, the launcher, the icon, the AppStream metadata and the copyright file.
# Made by `cpack -G DEB` in a build configured with VEXILO_PACKAGE=ON (scripts/package.sh).

# The icon's PNG sizes are rendered from the one SVG at build time, so they never drift from it
# and no binary renderings sit in the repository.
find_program(VEXILO_RSVG_CONVERT rsvg-convert REQUIRED)
set(VEXILO_ICON_SVG ${PROJECT_SOURCE_DIR}/data/icons/vexilo-client.svg)
set(VEXILO_ICON_PNGS)
foreach(size 16 24 32 48 64 128 256)
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/vexilo-client.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${VEXILO_RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${VEXILO_ICON_SVG}
    DEPENDS ${VEXILO_ICON_SVG}
    COMMENT "Rendering the ${size}x${size} icon")
  list(APPEND VEXILO_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(vexilo-icons ALL DEPENDS ${VEXILO_ICON_PNGS})
install(FILES ${VEXILO_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)

# A relative link, so the installed tree can be moved as a whole.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package-bin)
file(CREATE_LINK ../${VEXILO_INSTALL_LIBDIR}/vexilo-client ${CMAKE_BINARY_DIR}/package-bin/vexilo-client SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/package-bin/vexilo-client DESTINATION bin)

# The release date is the day the version constant last changed, so rebuilding the same
# version gives the same metadata; outside a git checkout it is the build's date.
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs -- src/base/version.h
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE VEXILO_RELEASE_DATE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT VEXILO_RELEASE_DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
  string(TIMESTAMP VEXILO_RELEASE_DATE "%Y-%m-%d" UTC)
endif()
configure_file(${PROJECT_SOURCE_DIR}/data/vexilo-client.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/vexilo-client.metainfo.xml @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/data/vexilo-client.desktop DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/vexilo-client.metainfo.xml DESTINATION share/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/data/copyright DESTINATION share/doc/vexilo-client)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexilo-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vexilo")
set(CPACK_PACKAGE_CONTACT "Vexilo client developers <vexilo-client@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for a self-hosted Vexilo image host")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; the interface's Chinese texts need a CJK font.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei")
# CPack puts the summary first and indents each line of this text as the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vexilo客户端 uploads every JPEG and PNG image of a local folder to a
self-hosted Vexilo image host, recompressing each one first, and re-hosts
remote images from pasted URLs, through an HTTP proxy when one is set.
The returned links are kept in a local SQLite database and shown in a
desktop window, task by task and page by page.
.
Each user's settings and database live in ~/.local/share/vexilo-client;
removing the package leaves them there.")
include(CPack)
