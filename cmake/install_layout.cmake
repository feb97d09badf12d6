# SPDX-License-Identifier: MIT
# The installed layout, fixed before the programs are compiled: they take
# their version from here and find their module folder relative to their own.
#
#   <prefix>/bin/kvq, <prefix>/bin/kestrix
#   <prefix>/lib/kestrix/stravo.dll    the compression module
#   <prefix>/lib/kestrix/installed     the marker that tells the programs they
#                                      are installed (see docs/design.md)
include(GNUInstallDirs)
set(KESTRIX_INSTALL_MODULE_DIR lib/kestrix)
file(RELATIVE_PATH KESTRIX_MODULE_DIR_FROM_PROGRAM /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${KESTRIX_INSTALL_MODULE_DIR})
add_compile_definitions(KESTRIX_VERSION="${PROJECT_VERSION}"
                        KESTRIX_MODULE_DIR_FROM_PROGRAM="${KESTRIX_MODULE_DIR_FROM_PROGRAM}/")
