# Every library comes from Debian's packages (scripts/install-deps); nothing is vendored or downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# Grapheme clusters of on-screen names.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
if(NV_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()

# Asio as the project uses it everywhere: one io_context, coroutines, no deprecated names.
add_library(nv_asio INTERFACE)
target_link_libraries(nv_asio INTERFACE Boost::headers Threads::Threads)
# Beast 1.81 has one string view of its own, convertible to std::string_view; it needs no switch.
target_compile_definitions(nv_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(NV_RENDERER)
  pkg_check_modules(RENDER_DEPS REQUIRED IMPORTED_TARGET libdrm gbm egl glesv2 mpv cairo pango pangocairo glib-2.0 gobject-2.0)
endif()
