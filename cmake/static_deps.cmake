# protobuf (the platform's messages, in the service) and gRPC with absl (the fake platform's
# server, in the tools and tests) come from Debian as shared libraries and as static archives.
# Linked dynamically, a binary maps some eighty of their libraries at start: their relocations
# cost start-up time and their pages most of its idle memory. With LUMORA_STATIC_DEPS the
# imported targets of those packages point at the archives instead, so that only the code the
# program calls is linked in (and --gc-sections drops the rest).
#
# OpenSSL, zlib and SQLite are linked from their archives too. As shared libraries their loading
# cost every start more than all the rest of what comes before main(): measured from exec to the
# first constructor, 3.7 ms with them and 1.4 ms without, of which libcrypto alone took 1.45 ms
# (the loader rewrites some 400 kB of its tables, a page fault a page) and libsqlite3 0.45 ms.
# libcurl, which is loaded only by the first outgoing HTTPS request (internal/pkg/httpclient),
# then brings its own shared OpenSSL beside the built-in one; the two never meet, since a
# program exports none of the symbols it takes from an archive.
#
# Included from the top directory, so that every directory below sees the same targets; the
# packages' own config files do not define them again.
option(LUMORA_STATIC_DEPS "link gRPC, protobuf, absl, OpenSSL, zlib and SQLite from their archives" ON)

if(LUMORA_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)

if(LUMORA_STATIC_DEPS)
  # The archive beside a shared library ("libx.so.1.2" -> "libx.a"), or "" when there is none.
  function(lumora_archive_for library out)
    set(archive "")
    if(library MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
      if(EXISTS "${CMAKE_MATCH_1}.a")
        set(archive "${CMAKE_MATCH_1}.a")
      endif()
    endif()
    set(${out} "${archive}" PARENT_SCOPE)
  endfunction()

  get_property(imported DIRECTORY PROPERTY IMPORTED_TARGETS)
  set(swapped 0)
  foreach(target IN LISTS imported)
    if(NOT target MATCHES "^(gRPC|protobuf|absl|re2|c-ares)::")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      # re2 comes as "-lre2" from pkg-config.
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
      if(links)
        set(mapped "")
        foreach(item IN LISTS links)
          if(item MATCHES "^-l(re2)$")
            find_library(lumora_static_${CMAKE_MATCH_1} NAMES lib${CMAKE_MATCH_1}.a)
            if(lumora_static_${CMAKE_MATCH_1})
              set(item "${lumora_static_${CMAKE_MATCH_1}}")
              math(EXPR swapped "${swapped} + 1")
            endif()
          endif()
          list(APPEND mapped "${item}")
        endforeach()
        set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${mapped}")
      endif()
      continue()
    endif()
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set(properties IMPORTED_LOCATION)
    if(configs)
      foreach(config IN LISTS configs)
        list(APPEND properties IMPORTED_LOCATION_${config})
      endforeach()
    endif()
    foreach(property IN LISTS properties)
      get_target_property(location ${target} ${property})
      if(location)
        lumora_archive_for("${location}" archive)
        if(archive)
          set_target_properties(${target} PROPERTIES ${property} "${archive}")
          math(EXPR swapped "${swapped} + 1")
        endif()
      endif()
    endforeach()
  endforeach()
  # SQLite's archive needs what its shared library brings itself.
  lumora_archive_for("${SQLite3_LIBRARY}" sqlite_archive)
  if(sqlite_archive)
    find_package(Threads REQUIRED)
    set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION "${sqlite_archive}"
      INTERFACE_LINK_LIBRARIES "Threads::Threads;m;${CMAKE_DL_LIBS}")
    math(EXPR swapped "${swapped} + 1")
  endif()
  message(STATUS "Linking gRPC, protobuf, absl, OpenSSL, zlib and SQLite statically "
                 "(${swapped} archives; OpenSSL: ${OPENSSL_CRYPTO_LIBRARY}, zlib: ${ZLIB_LIBRARIES})")
endif()

# nghttp2, the HTTP/2 under the platform gateway's calls (internal/platform/connection.h).
find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
if(LUMORA_STATIC_DEPS)
  find_library(NGHTTP2_LIBRARY NAMES libnghttp2.a REQUIRED)
else()
  find_library(NGHTTP2_LIBRARY NAMES nghttp2 REQUIRED)
endif()
add_library(nghttp2::nghttp2 UNKNOWN IMPORTED)
set_target_properties(nghttp2::nghttp2 PROPERTIES IMPORTED_LOCATION "${NGHTTP2_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${NGHTTP2_INCLUDE_DIR}")
