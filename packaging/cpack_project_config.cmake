# Read by cpack for each package it makes. With KESTRUNE_PACKAGE_FROM set to a folder that
# `cmake --install BUILD --prefix FOLDER/usr --strip` filled, the package is made from that folder
# instead of installing the build folder again (which would first build it).
if(DEFINED ENV{KESTRUNE_PACKAGE_FROM})
    set(CPACK_INSTALL_CMAKE_PROJECTS "")
    set(CPACK_INSTALLED_DIRECTORIES "$ENV{KESTRUNE_PACKAGE_FROM};/")
    set(CPACK_PACKAGING_INSTALL_PREFIX "/")
endif()
