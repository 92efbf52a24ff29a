# Third-party libraries, found once for every folder.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswscale libswresample libavfilter libavdevice)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_package(X11 REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Svg SvgWidgets)

# libucl ships no pkg-config file.
find_path(UCL_INCLUDE_DIR ucl/ucl.h REQUIRED)
find_library(UCL_LIBRARY NAMES ucl REQUIRED)
add_library(ucl::ucl UNKNOWN IMPORTED)
set_target_properties(ucl::ucl PROPERTIES
  IMPORTED_LOCATION ${UCL_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${UCL_INCLUDE_DIR})
