# Locates the stb image headers fetched by scripts/fetch-stb, checks their
# version and makes a patched copy in the build tree. The decoder and encoder
# are compiled privately into the library (see src/codec_impl.c).

# The revision tested with; TAMSEL_STB_PIN names another. When it is not in
# the cache, scripts/fetch-stb has recorded the revision it took instead in
# stb-selected.
if(DEFINED ENV{TAMSEL_STB_PIN})
  set(TAMSEL_STB_PKG "$ENV{TAMSEL_STB_PIN}")
else()
  set(TAMSEL_STB_PKG "0.0~git20241109.5c20573+ds-1")
endif()
if(DEFINED ENV{TAMSEL_DEPS_DIR})
  set(_deps "$ENV{TAMSEL_DEPS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_deps "$ENV{XDG_CACHE_HOME}/tamsel-deps")
else()
  set(_deps "$ENV{HOME}/.cache/tamsel-deps")
endif()
if(NOT EXISTS "${_deps}/stb-${TAMSEL_STB_PKG}/usr/include/stb/stb_image.h"
   AND EXISTS "${_deps}/stb-selected")
  file(STRINGS "${_deps}/stb-selected" _selected LIMIT_COUNT 1)
  message(STATUS "libstb-dev ${TAMSEL_STB_PKG} is not fetched; using ${_selected}, "
                 "which scripts/fetch-stb took instead")
  set(TAMSEL_STB_PKG "${_selected}")
endif()
set(TAMSEL_STB_DIR "${_deps}/stb-${TAMSEL_STB_PKG}/usr/include/stb"
    CACHE PATH "Folder holding stb_image.h and stb_image_write.h")

foreach(_h stb_image.h stb_image_write.h)
  if(NOT EXISTS "${TAMSEL_STB_DIR}/${_h}")
    message(FATAL_ERROR "${_h} not found in ${TAMSEL_STB_DIR}; run scripts/setup first")
  endif()
endforeach()

file(STRINGS "${TAMSEL_STB_DIR}/stb_image.h" _stbi_line LIMIT_COUNT 1)
if(NOT _stbi_line MATCHES "stb_image - v([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "cannot read the version of ${TAMSEL_STB_DIR}/stb_image.h")
endif()
set(_stbi_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
if(_stbi_version VERSION_LESS 2.30)
  message(FATAL_ERROR "stb_image ${_stbi_version} is too old: 2.30 or newer is needed "
                      "(older releases overflow the heap on 16-bit PPM files); run scripts/setup")
endif()

set(TAMSEL_STB_INCLUDE "${PROJECT_BINARY_DIR}/stb")
set(_patches "${PROJECT_SOURCE_DIR}/cmake/stb_image-pnm16-byteorder.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image-png-empty-idat.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image-outofmem.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image-png-palette-zero.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image-hdr-short-read.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image-bmp-offset.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image-bmp-palette.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image-test-reason.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image_write-jpeg-bitbuffer.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image_write-zlib-outofmem.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image-const-settings.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image_write-const-settings.patch"
             "${PROJECT_SOURCE_DIR}/cmake/stb_image-psd-rle16.patch")
# A changed patch makes the build configure again and re-make the copy.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_patches})
# The stamp names the headers' folder and the patches it was made from, so
# that another revision or a patch added to (or taken from) the list re-makes
# it even when no file is newer than the stamp.
set(_stamp "${TAMSEL_STB_INCLUDE}/.patched")
set(_made_from "${TAMSEL_STB_DIR};${_patches}")
set(_stale FALSE)
if(EXISTS "${_stamp}")
  file(READ "${_stamp}" _stamped)
  if(NOT _stamped STREQUAL _made_from)
    set(_stale TRUE)
  endif()
endif()
foreach(_input IN LISTS _patches ITEMS "${TAMSEL_STB_DIR}/stb_image.h" "${TAMSEL_STB_DIR}/stb_image_write.h")
  if(NOT EXISTS "${_stamp}" OR "${_input}" IS_NEWER_THAN "${_stamp}")
    set(_stale TRUE)
  endif()
endforeach()
if(_stale)
  file(MAKE_DIRECTORY "${TAMSEL_STB_INCLUDE}")
  file(COPY "${TAMSEL_STB_DIR}/stb_image.h" "${TAMSEL_STB_DIR}/stb_image_write.h"
       DESTINATION "${TAMSEL_STB_INCLUDE}")
  foreach(_patch IN LISTS _patches)
    execute_process(COMMAND patch --quiet --forward -p0 -i "${_patch}"
                    WORKING_DIRECTORY "${TAMSEL_STB_INCLUDE}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cannot apply ${_patch} to the stb headers")
    endif()
  endforeach()
  file(WRITE "${_stamp}" "${_made_from}")
endif()
message(STATUS "stb_image ${_stbi_version} from ${TAMSEL_STB_DIR} (patched copy in ${TAMSEL_STB_INCLUDE})")
