# automoc runs moc with every include folder of the target, the compiler's own included, and moc reads every
# header it can find through them: most of its time went on the standard library's and the outside libraries'
# headers, which never hold a macro a class declaration of ours needs. Every target with AUTOMOC runs moc
# through cmake/MocOwnIncludes.sh.in instead, which passes on only the folders inside this project (sources
# and build tree) and Qt's own; the generated code is the same (all 146 generated files compared when this was made).
# -DTARNEL_MOC_ALL_INCLUDES=ON goes back to automoc's own command.
option(TARNEL_MOC_ALL_INCLUDES "Run moc with every include folder of its target" OFF)

function(tarnel_moc_own_includes)
  if(TARNEL_MOC_ALL_INCLUDES OR NOT TARGET Qt6::moc)
    return()
  endif()
  get_target_property(real_moc Qt6::moc LOCATION)
  set(keep ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set(qt_includes "")
  foreach(qt Qt6::Core Qt6::Platform)
    if(TARGET ${qt})
      get_target_property(dirs ${qt} INTERFACE_INCLUDE_DIRECTORIES)
      list(APPEND qt_includes ${dirs})
    endif()
  endforeach()
  foreach(dir IN LISTS qt_includes)
    # $<BUILD_INTERFACE:...> and the like never appear in an imported target's folders; plain paths only.
    if(NOT dir MATCHES "\\$<")
      list(APPEND keep ${dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES keep)
  list(JOIN keep " " TARNEL_MOC_KEEP)
  set(TARNEL_MOC_REAL ${real_moc})
  set(wrapper ${PROJECT_BINARY_DIR}/moc-own-includes.sh)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/MocOwnIncludes.sh.in ${wrapper} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  tarnel_moc_targets_in(${PROJECT_SOURCE_DIR} ${wrapper})
endfunction()

function(tarnel_moc_targets_in dir wrapper)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(automoc ${target} AUTOMOC)
    get_target_property(type ${target} TYPE)
    if(automoc AND NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
      set_target_properties(${target} PROPERTIES AUTOMOC_EXECUTABLE ${wrapper})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tarnel_moc_targets_in(${sub} ${wrapper})
  endforeach()
endfunction()

# A target's moc output compiles as one file of its own (mocs_compilation.cpp, outside the unity batches): the
# meta-object tables and the signals' bodies, which only hand their arguments to Qt. At -O1 that file takes about
# a quarter less CPU than at -O2 (tarnel_calling's: 15.7 s against 11.6 s), for code no benchmark can see.
function(tarnel_moc_lighter target)
  get_target_property(automoc ${target} AUTOMOC)
  get_target_property(dir ${target} BINARY_DIR)
  if(automoc AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    set_source_files_properties(${dir}/${target}_autogen/mocs_compilation.cpp TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS -O1)
  endif()
endfunction()
