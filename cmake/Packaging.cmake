# The Debian package, made by scripts/package.sh with CPack's DEB generator:
# build/<command>_<version>_amd64.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${CORVEL_COMMAND}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Studio Corvel")
set(CPACK_PACKAGE_CONTACT "${CORVEL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 characters, as Debian's control fields want them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Corvel Meeting Notes records the microphone, the computer's own audio output"
  "or both, transcribes the speech live on the machine and stamps Markdown notes"
  "with the recording time. On request it turns transcript and notes into a"
  "structured summary, with a cloud service, a local Ollama server, an on-device"
  "language model or a basic formatter.")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_THREADS 0) # xz on every core
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the program links are found by dpkg-shlibdeps, the engines among them in
# their private folder; what Qt and the program load or start by name at run time is listed:
# the SQLite and SVG plugins, the faces and symbols of the design, xdg-open for exports.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# (relative: dpkg-shlibdeps runs in the package's staging folder)
string(REGEX REPLACE "^/" "" corvel_staged_prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${corvel_staged_prefix}/${CORVEL_PRIVATE_LIBDIR}")
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
  libqt6sql6-sqlite libqt6svg6 fonts-manrope fonts-inter fonts-material-design-icons-iconfont xdg-utils)
# English speech for the platform recognizer; Qt's Wayland plugin, so that a Wayland desktop
# runs the program natively rather than through Xwayland.
string(JOIN ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS pocketsphinx-en-us qt6-wayland)
# The package's files are stripped. No -dbgsym package is made: CPack's lists in its
# md5sums the paths of its own staging folder and gives it no copyright or changelog; the
# debug information stays in the build's own program.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE OFF)
set(CPACK_STRIP_FILES ON)

include(CPack)
