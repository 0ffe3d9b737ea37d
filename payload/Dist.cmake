# The distributable tree of the system and its tarball:
#
#   KelvoOrvisk-<version>/KelvoOrvisk_SETUP            the setup program
#   KelvoOrvisk-<version>/x64/                          daemon, tool, check, settings file (x86_64)
#   KelvoOrvisk-<version>/x86/                          the same built for 32-bit x86
#   KelvoOrvisk-<version>/srv/KelvoOrvisk               the init script
#   KelvoOrvisk-<version>/KelvoOrviskMessBox.desktop    the tool's autostart entry
#   KelvoOrvisk-<version>/README.md                     how to install from it
#   KelvoOrvisk-<version>/man/                          manual pages of the four programs
#
# The tree is part of the default build (the setup program's tests install from it);
# "ninja dist" also packs it into KelvoOrvisk-<version>.tar.gz.
include_guard(GLOBAL)
include(ExternalProject)

set(KO_PAYLOAD_DIR ${PROJECT_SOURCE_DIR}/payload)
set(KO_DIST_NAME KelvoOrvisk-${PROJECT_VERSION})
set(KO_DIST_ROOT ${CMAKE_BINARY_DIR}/dist)
# Known to the whole build: the setup program's tests install from the tree.
set(KO_DIST_TREE ${KO_DIST_ROOT}/${KO_DIST_NAME} CACHE INTERNAL "the distributable tree")
set(KO_X86_BUILD ${CMAKE_BINARY_DIR}/x86)
set(KO_MAN_PAGE_FILES ${PROJECT_SOURCE_DIR}/man/KelvoOrvisk.8
    ${PROJECT_SOURCE_DIR}/man/KelvoOrviskMessBox.1 ${PROJECT_SOURCE_DIR}/man/KelvoOrvisk_SETUP.8
    ${PROJECT_SOURCE_DIR}/man/KelvoOrviskCheck.8)

# The x86 programs come from a build of their own: the rest of the project (Qt, the
# tests) is not needed, and has no 32-bit libraries here.
ExternalProject_Add(ko_x86
  SOURCE_DIR ${KO_PAYLOAD_DIR}/x86build
  BINARY_DIR ${KO_X86_BUILD}
  CMAKE_ARGS
    -DKO_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_C_FLAGS=-m32
    -DCMAKE_CXX_FLAGS=-m32
    -DCMAKE_EXE_LINKER_FLAGS=-m32
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${KO_X86_BUILD}/daemon/KelvoOrvisk ${KO_X86_BUILD}/messbox/KelvoOrviskMessBox
                   ${KO_X86_BUILD}/check/KelvoOrviskCheck)

set(KO_DIST_STAMP ${KO_DIST_ROOT}/tree.stamp)
add_custom_command(OUTPUT ${KO_DIST_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KO_DIST_TREE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KO_DIST_TREE}/x64 ${KO_DIST_TREE}/x86 ${KO_DIST_TREE}/srv
          ${KO_DIST_TREE}/man
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:KelvoOrvisk_SETUP> ${KO_DIST_TREE}/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:KelvoOrvisk> $<TARGET_FILE:KelvoOrviskMessBox>
          $<TARGET_FILE:KelvoOrviskCheck> ${KO_PAYLOAD_DIR}/KelvoOrvisk.ini ${KO_DIST_TREE}/x64/
  COMMAND ${CMAKE_COMMAND} -E copy ${KO_X86_BUILD}/daemon/KelvoOrvisk
          ${KO_X86_BUILD}/messbox/KelvoOrviskMessBox ${KO_X86_BUILD}/check/KelvoOrviskCheck
          ${KO_PAYLOAD_DIR}/KelvoOrvisk.ini ${KO_DIST_TREE}/x86/
  COMMAND ${CMAKE_COMMAND} -E copy ${KO_PAYLOAD_DIR}/srv/KelvoOrvisk ${KO_DIST_TREE}/srv/
  COMMAND ${CMAKE_COMMAND} -E copy ${KO_PAYLOAD_DIR}/KelvoOrviskMessBox.desktop
          ${KO_PAYLOAD_DIR}/README.md ${KO_DIST_TREE}/
  COMMAND ${CMAKE_COMMAND} -E copy ${KO_MAN_PAGE_FILES} ${KO_DIST_TREE}/man/
  COMMAND ${CMAKE_COMMAND} -E touch ${KO_DIST_STAMP}
  DEPENDS KelvoOrvisk_SETUP KelvoOrvisk KelvoOrviskMessBox KelvoOrviskCheck ko_x86
          ${KO_PAYLOAD_DIR}/KelvoOrvisk.ini ${KO_PAYLOAD_DIR}/srv/KelvoOrvisk
          ${KO_PAYLOAD_DIR}/KelvoOrviskMessBox.desktop ${KO_PAYLOAD_DIR}/README.md
          ${KO_X86_BUILD}/daemon/KelvoOrvisk ${KO_X86_BUILD}/messbox/KelvoOrviskMessBox
          ${KO_X86_BUILD}/check/KelvoOrviskCheck ${KO_MAN_PAGE_FILES}
  COMMENT "Laying out the distributable tree ${KO_DIST_NAME}"
  VERBATIM)
add_custom_target(dist_tree ALL DEPENDS ${KO_DIST_STAMP})

add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -E tar czf ${KO_DIST_ROOT}/${KO_DIST_NAME}.tar.gz ${KO_DIST_NAME}
  WORKING_DIRECTORY ${KO_DIST_ROOT}
  DEPENDS dist_tree
  COMMENT "Packing ${KO_DIST_ROOT}/${KO_DIST_NAME}.tar.gz"
  VERBATIM)
