# The link between relay nodes over NATS and the rooms carried on it. Debian's CMake package for the NATS
# client names a static library it does not ship; pkg-config finds it right.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
add_library(corvane_bus STATIC nats_link.cpp bus_subjects.cpp bus_rooms.cpp bus_rooms_sync.cpp)
target_include_directories(corvane_bus PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_link_libraries(corvane_bus PUBLIC corvane_rooms Boost::headers Threads::Threads PRIVATE PkgConfig::NATS)
