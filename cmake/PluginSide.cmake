# The plug-in side, on every platform: the platform seam <- hostsdk (host stand-in) <- SLib <-
# scripts <- stli <- shell (the module). Windows has no Debian-packaged OpenSSL or ICU for
# mingw-w64, so its plug-in goes without TLS and raw-event patterns unless these are switched on.
if(WIN32)
  set(TELVINA_PLUGIN_FEATURES_DEFAULT OFF)
else()
  set(TELVINA_PLUGIN_FEATURES_DEFAULT ON)
endif()
option(TELVINA_PLUGIN_TLS "Build the plug-in with TLS to the server (OpenSSL)" ${TELVINA_PLUGIN_FEATURES_DEFAULT})
option(TELVINA_PLUGIN_RAW_PATTERNS "Build the plug-in with raw-event patterns (ICU)"
       ${TELVINA_PLUGIN_FEATURES_DEFAULT})
if(TELVINA_PLUGIN_TLS AND NOT TARGET OpenSSL::SSL)
  find_package(OpenSSL 3 REQUIRED)
endif()
if((TELVINA_PLUGIN_RAW_PATTERNS OR NOT WIN32) AND NOT TARGET PkgConfig::ICU)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
endif()

# telvina_pick_source(LIST OPTION WITH WITHOUT): of the two files WITH and WITHOUT among a folder's
# sources in LIST, keeps WITH when OPTION is on, else WITHOUT.
function(telvina_pick_source list option with without)
  set(sources ${${list}})
  list(FILTER sources EXCLUDE REGEX "/(${with}|${without})$")
  if(${option})
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${with})
  else()
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${without})
  endif()
  set(${list} ${sources} PARENT_SCOPE)
endfunction()

add_subdirectory(plugin/platform)
add_subdirectory(hostsdk)
add_subdirectory(plugin/SLib)
add_subdirectory(plugin/scripts)
add_subdirectory(plugin/stli)
add_subdirectory(plugin/shell)
