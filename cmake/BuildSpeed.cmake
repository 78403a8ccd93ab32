# What keeps a build from scratch short on a small machine (CI's and a newcomer's have 2 cores):
#
# - lld links, where it is installed: about a hundred test binaries and the programs link against
#   Qt, and lld does each in a fraction of the default linker's time.
# - Precompiled headers (KESTRUNE_PCH): the standard library's, Qt's and GoogleTest's headers are
#   most of what a file of this project costs to compile. Each Qt library compiles them once for
#   all its files. The tests go further under GCC: in each folder of tests, each kind of test
#   (engine, Qt Core, widgets) shares the headers that one test binary compiled, since most test
#   binaries have a single file, among binaries alike in their macros: GCC uses a precompiled header
#   only where every macro defined when it was made is defined the same way, and Qt's test library
#   defines the folder's path as one. (Clang
#   refuses such a header with an error rather than passing over it, so its builds parse the tests'
#   headers in each file.)
# - Test code is compiled without optimisation outside the sanitizer builds: GoogleTest's macros
#   make large functions that cost most of a test file's compile time at -O2, and the tests spend
#   their time waiting on their peers, not computing. The code under test keeps the build's flags.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KESTRUNE_HAVE_LLD)
if(KESTRUNE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

option(KESTRUNE_PCH "Precompile the headers most files include" ON)

set(KESTRUNE_PCH_STD
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <set> <string> <thread> <unordered_map> <vector>)
set(KESTRUNE_PCH_CORE ${KESTRUNE_PCH_STD}
    <QCoreApplication> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QFileInfo> <QObject> <QPointer>
    <QString> <QStringList> <QTemporaryDir> <QThread> <QTimer> <QUrl>)
set(KESTRUNE_PCH_WIDGETS ${KESTRUNE_PCH_CORE}
    <QApplication> <QCheckBox> <QClipboard> <QDialog> <QDialogButtonBox> <QGuiApplication> <QHBoxLayout>
    <QHeaderView> <QLabel> <QLineEdit> <QMenu> <QPainter> <QPushButton> <QTableView> <QVBoxLayout> <QWidget>)

# kestrune_library_pch(TARGET STD|CORE|WIDGETS): the target's files get that set of headers
# precompiled.
function(kestrune_library_pch target kind)
    if(KESTRUNE_PCH)
        target_precompile_headers(${target} PRIVATE ${KESTRUNE_PCH_${kind}})
    endif()
endfunction()

# kestrune_test_build(TARGET STD|CORE|WIDGETS): a test binary's compile settings (see above).
function(kestrune_test_build target kind)
    if(NOT KESTRUNE_SANITIZE AND NOT KESTRUNE_FUZZ)
        target_compile_options(${target} PRIVATE -O0)
    endif()
    if(NOT KESTRUNE_PCH)
        return()
    endif()
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        return()
    endif()
    # Shared among the binaries alike in what defines macros when their headers are read: their
    # folder, their own definitions and the libraries they link (which bring theirs), as they stand
    # when this is called. The headers are compiled by a target of their own made alike, so that
    # what is added to one binary later changes nothing for the others.
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    get_target_property(includes ${target} INCLUDE_DIRECTORIES)
    string(SHA1 key "${kind};${CMAKE_CURRENT_SOURCE_DIR};${definitions};${libraries};${includes}")
    string(SUBSTRING "${key}" 0 12 key)
    set(host kestrune_pch_${key})
    if(NOT TARGET ${host})
        set(empty ${PROJECT_BINARY_DIR}/kestrune_pch_host.cpp)
        if(NOT EXISTS ${empty})
            file(WRITE ${empty} "// The precompiled headers' own target compiles this empty file besides them.\n")
        endif()
        add_library(${host} OBJECT ${empty})
        if(definitions)
            target_compile_definitions(${host} PRIVATE ${definitions})
        endif()
        if(libraries)
            target_link_libraries(${host} PRIVATE ${libraries})
        endif()
        if(includes)
            target_include_directories(${host} PRIVATE ${includes})
        endif()
        if(NOT KESTRUNE_SANITIZE AND NOT KESTRUNE_FUZZ)
            target_compile_options(${host} PRIVATE -O0)
        endif()
        target_precompile_headers(${host} PRIVATE ${KESTRUNE_PCH_${kind}} <gtest/gtest.h>)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()
