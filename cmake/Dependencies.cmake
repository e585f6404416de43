# The libraries every build links (from Debian's packages; see
# scripts/install-deps.sh) and the Asio settings all code is compiled with.
# Shared by the product's build and the fuzz targets' own.

find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# A request passes through several coroutine frames and handlers at once;
# Asio keeps two freed blocks of each kind per thread for reuse by default,
# too few for that, and the rest went back to malloc on every request.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
                        BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
