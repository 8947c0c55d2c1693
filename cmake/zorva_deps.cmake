# Third-party libraries, found once for every subsystem.
#
# Each library is looked for with the Debian package that provides it, so that
# a machine without it stops with a message naming that package instead of
# CMake's own "Could NOT find ..." (which names a variable, not a package).

set(ZORVA_DEPS_HINT "scripts/install-deps.sh installs every package the build needs")

# `debs` is one package or several separated by spaces.
function(zorva_missing_dependency name debs)
  set(what "the Debian package")
  if(debs MATCHES " ")
    set(what "the Debian packages")
  endif()
  message(FATAL_ERROR
    "${name} not found: install ${what} ${debs} "
    "(sudo apt-get install ${debs}; ${ZORVA_DEPS_HINT})")
endfunction()

# zorva_find_package(<package> <debian package> [find_package arguments...])
# A macro, not a function: find_package's result variables must reach the
# caller's scope.
macro(zorva_find_package name deb)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    zorva_missing_dependency(${name} "${deb}")
  endif()
endmacro()

# zorva_pkg_check_modules(<prefix> <debian package> <pkg-config module>)
# The library becomes the imported target PkgConfig::<prefix>.
macro(zorva_pkg_check_modules prefix deb module)
  pkg_check_modules(${prefix} IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    zorva_missing_dependency("${module} (pkg-config)" "${deb}")
  endif()
endmacro()

find_package(Threads REQUIRED)
zorva_find_package(PkgConfig pkg-config)
zorva_find_package(ZLIB zlib1g-dev)
zorva_find_package(fmt libfmt-dev)
zorva_find_package(spdlog libspdlog-dev)
zorva_find_package(nlohmann_json nlohmann-json3-dev 3.10)
zorva_find_package(ICU libicu-dev COMPONENTS uc i18n)
zorva_find_package(OpenSSL libssl-dev)
zorva_pkg_check_modules(LZ4 liblz4-dev liblz4)
if(ZORVA_BUILD_TESTS)
  zorva_find_package(GTest "libgtest-dev libgmock-dev")
endif()
if(ZORVA_BUILD_BENCH)
  zorva_find_package(benchmark libbenchmark-dev)
endif()
zorva_find_package(roaring libroaring-dev)                  # roaring::roaring (CRoaring)
zorva_find_package(Eigen3 libeigen3-dev 3.3 NO_MODULE)      # Eigen3::Eigen
zorva_pkg_check_modules(CURL libcurl4-openssl-dev libcurl)
zorva_pkg_check_modules(ONIG libonig-dev oniguruma)
zorva_pkg_check_modules(OPENBLAS libopenblas-dev openblas)
if(ZORVA_BUILD_TESTS OR ZORVA_BUILD_BENCH)
  zorva_pkg_check_modules(HTTPLIB libcpp-httplib-dev cpp-httplib)  # test HTTP servers
endif()
