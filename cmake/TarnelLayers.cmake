# Everything that needs the layer order reads it from TARNEL_LAYERS (top CMakeLists.txt): a list of levels,
# lowest first, where one level may hold several folders joined by "+" that stand side by side.
# A folder may include (and link) its own headers and those of any lower level, never a higher level nor a
# folder beside it on its own level. The libraries are checked when they are declared, the includes by the
# CTest entry `build_layers`.

# The folders in order (siblings in the order written), and each folder's level, as TARNEL_LEVEL_<folder>.
function(tarnel_read_layers)
  set(folders "")
  set(level 0)
  foreach(entry IN LISTS TARNEL_LAYERS)
    string(REPLACE "+" ";" siblings "${entry}")
    foreach(folder IN LISTS siblings)
      list(APPEND folders ${folder})
      set(TARNEL_LEVEL_${folder} ${level} PARENT_SCOPE)
    endforeach()
    math(EXPR level "${level} + 1")
  endforeach()
  set(TARNEL_LAYER_FOLDERS ${folders} PARENT_SCOPE)
endfunction()

# The target a folder builds: tarnel_<folder>, except the program itself.
function(tarnel_layer_target folder out)
  if(folder STREQUAL "app")
    set(${out} tarnel PARENT_SCOPE)
  else()
    set(${out} tarnel_${folder} PARENT_SCOPE)
  endif()
endfunction()

# Stops the configuration when the target of `folder` would link a layer that is not below it.
function(tarnel_check_layer_links folder)
  foreach(dep IN LISTS ARGN)
    if(NOT dep MATCHES "^tarnel_([a-z]+)$")
      continue()
    endif()
    set(other ${CMAKE_MATCH_1})
    if(NOT DEFINED TARNEL_LEVEL_${other})
      continue()
    endif()
    if(NOT TARNEL_LEVEL_${other} LESS TARNEL_LEVEL_${folder})
      message(FATAL_ERROR "src/${folder} links ${dep}, which is not a layer below it (TARNEL_LAYERS: "
                          "${TARNEL_LAYERS})")
    endif()
  endforeach()
endfunction()

# The CTest entry that checks every #include in src/ against the order, and every layer target's link list
# against what its files include (a library links what it includes from, and nothing else).
function(tarnel_add_layer_test)
  set(manifest "set(layers \"${TARNEL_LAYERS}\")\n")
  foreach(folder IN LISTS TARNEL_LAYER_FOLDERS)
    tarnel_layer_target(${folder} target)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    string(APPEND manifest "set(links_${folder} \"${links}\")\n")
  endforeach()
  # The front: its layers, its ui folders and what its screens' library links.
  string(APPEND manifest "set(front_layers \"${TARNEL_FRONT_LAYERS}\")\n")
  string(APPEND manifest "set(front_ui \"${TARNEL_FRONT_UI}\")\n")
  string(APPEND manifest "set(ui_bases \"${TARNEL_UI_BASES}\")\n")
  string(APPEND manifest "set(ui_composers \"${TARNEL_UI_COMPOSERS}\")\n")
  if(TARGET tarnel_ui_front)
    get_target_property(links tarnel_ui_front LINK_LIBRARIES)
    string(APPEND manifest "set(links_ui_front \"${links}\")\n")
  endif()
  # Which Qt module a <QClass> header belongs to is read from Qt's include folders (…/qt6/Qt<Module>/).
  get_target_property(qt_dirs Qt6::Core INTERFACE_INCLUDE_DIRECTORIES)
  foreach(dir IN LISTS qt_dirs)
    if(dir MATCHES "/QtCore$")
      get_filename_component(qt_root ${dir} DIRECTORY)
      string(APPEND manifest "set(qt_root \"${qt_root}\")\n")
    endif()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/layers-manifest.cmake "${manifest}")
  add_test(NAME build_layers COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
           -DMANIFEST=${PROJECT_BINARY_DIR}/layers-manifest.cmake -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake)
  # A script's check of the whole tree: the suite's bound (cmake/TarnelTests.cmake).
  set_tests_properties(build_layers PROPERTIES LABELS unit)
  tarnel_suite_bound(build_layers)
endfunction()
