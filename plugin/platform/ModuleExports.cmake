# telvina_module_exports(TARGET NAME...): a loadable module that exports the named C functions and
# nothing else, with the link flags each platform needs for it: a version script on Linux (and
# no undefined symbols left for the host to resolve), an exported-symbols list on macOS, a module
# definition file on Windows. The lists are written into the build folder from the one list here.
function(telvina_module_exports target)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  if(WIN32)
    list(JOIN ARGN "\n  " names)
    file(CONFIGURE OUTPUT ${base}.def CONTENT "EXPORTS\n  ${names}\n")
    target_sources(${target} PRIVATE ${base}.def)
  elseif(APPLE)
    list(TRANSFORM ARGN PREPEND "_" OUTPUT_VARIABLE symbols)
    list(JOIN symbols "\n" names)
    file(CONFIGURE OUTPUT ${base}.exports CONTENT "${names}\n")
    target_link_options(${target} PRIVATE -Wl,-exported_symbols_list,${base}.exports)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${base}.exports)
  else()
    list(JOIN ARGN ";\n    " names)
    file(CONFIGURE OUTPUT ${base}.map CONTENT "{\n  global:\n    ${names};\n  local:\n    *;\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${base}.map -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${base}.map)
  endif()
endfunction()
