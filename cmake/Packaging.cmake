# Installation layout and packages.
#
#   <prefix>/bin/kelmora, <prefix>/bin/kelmora-journal      the two programs
#   <prefix>/share/kelmora/                                 the bundle: the contents of data/
#   <prefix>/share/applications/kelmora.desktop             menu entry
#   <prefix>/share/icons/hicolor/scalable/apps/kelmora.svg  icon, from data/assets/kelmora.svg
#   <prefix>/share/icons/hicolor/NxN/apps/kelmora.png       icon, from data/assets/kelmora.png (a PNG of a
#                                                           size the theme has no folder for goes to
#                                                           share/pixmaps)
#
# An installed program finds its bundle at <folder of the program>/../share/kelmora and then runs as
# the packaged build. `cpack` builds a Debian package whose dependencies dpkg-shlibdeps derives from
# the programs. Programs that are not part of this build (for example without the desktop program)
# are simply left out.
include(GNUInstallDirs)

set(kelmora_installed_programs)
foreach(program IN ITEMS kelmora kelmora-journal)
  if(TARGET ${program})
    list(APPEND kelmora_installed_programs ${program})
  endif()
endforeach()
if(kelmora_installed_programs)
  install(TARGETS ${kelmora_installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kelmora)
endif()

# The bundle. The folder exists in every installation, since its presence marks the packaged build.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kelmora COMPONENT kelmora
        PATTERN ".git*" EXCLUDE)

# Menu entry and icons of the freedesktop.org desktops.
if(UNIX AND NOT APPLE)
  set(kelmora_freedesktop ON)
else()
  set(kelmora_freedesktop OFF)
endif()

if(TARGET kelmora AND kelmora_freedesktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelmora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT kelmora)
endif()

# The icons, for the menu entry. Adding or replacing one re-runs the configure.
if(kelmora_freedesktop AND EXISTS ${PROJECT_SOURCE_DIR}/data/assets/kelmora.svg)
  install(FILES ${PROJECT_SOURCE_DIR}/data/assets/kelmora.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          COMPONENT kelmora)
endif()
# The PNG goes to the hicolor size folder that matches its pixel size; one of a size the theme has no
# folder for goes to the generic pixmaps folder.
set(kelmora_icon ${PROJECT_SOURCE_DIR}/data/assets/kelmora.png)
if(EXISTS ${PROJECT_SOURCE_DIR}/data/assets)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/assets)
endif()
if(kelmora_freedesktop AND EXISTS ${kelmora_icon})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kelmora_icon})
  file(READ ${kelmora_icon} kelmora_icon_head LIMIT 24 HEX)
  # PNG: 8-byte signature, then the IHDR chunk with width and height as 32-bit big-endian numbers.
  string(SUBSTRING "${kelmora_icon_head}" 32 8 kelmora_icon_w)
  string(SUBSTRING "${kelmora_icon_head}" 40 8 kelmora_icon_h)
  math(EXPR kelmora_icon_w "0x${kelmora_icon_w}")
  math(EXPR kelmora_icon_h "0x${kelmora_icon_h}")
  set(kelmora_icon_sizes 16 22 24 32 36 48 64 72 96 128 192 256 512)
  if(kelmora_icon_w EQUAL kelmora_icon_h AND kelmora_icon_w IN_LIST kelmora_icon_sizes)
    set(kelmora_icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${kelmora_icon_w}x${kelmora_icon_h}/apps)
  else()
    set(kelmora_icon_dir ${CMAKE_INSTALL_DATADIR}/pixmaps)
  endif()
  install(FILES ${kelmora_icon} DESTINATION ${kelmora_icon_dir} COMPONENT kelmora)
endif()

# ---- Debian package -----------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME kelmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${KELMORA_PROVIDER_NAME}")
set(CPACK_PACKAGE_CONTACT "${KELMORA_PROVIDER_NAME} <${KELMORA_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local journal of code-signing operations")
set(CPACK_PACKAGE_DESCRIPTION
    "Kelmora reads the raw logs of SignTool signing runs, keeps a derived journal, shows statistics and charts, exports the entries and builds a local website.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${KELMORA_WEB_HOST}/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(WIN32)
  # A ZIP of the same layout (bin\, share\kelmora\). The Qt and vcpkg DLLs are not deployed here.
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/node_modules/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Folders and web pages are opened with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)

if(KELMORA_BUILD_TESTS AND KELMORA_BUILD_PACKAGING_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/tests/packaging/CMakeLists.txt)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/packaging ${CMAKE_BINARY_DIR}/tests/packaging)
endif()
