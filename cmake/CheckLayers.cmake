# Run by the CTest entry build_layers: cmake -DSOURCE_DIR=<checkout> -DMANIFEST=<build>/layers-manifest.cmake -P
# Fails on
# - an #include in src/<folder>/ that reaches a layer above <folder> or beside it (TARNEL_LAYERS),
# - a src/ folder that is not in TARNEL_LAYERS,
# - a layer target that includes from a library it does not link, or links one it includes nothing from
#   (our layers, Qt modules and the outside libraries below; the standard and system headers need nothing).
cmake_minimum_required(VERSION 3.25)
include(${MANIFEST})

# Outside headers → the target that provides them, as "<regex of the include path>=<target>".
set(outside_headers
  "^spdlog/=spdlog::spdlog"
  "^openssl/=OpenSSL::Crypto"
  "^pugixml\\.hpp$=pugixml::pugixml"
  "^phonenumbers/=tarnel_phonenumber"
  "^linphone\\+\\+/=linphone++"
  "^linphone/=linphone"
  "^mediastreamer2/=mediastreamer"
  "^sqlite3\\.h$=SQLite::SQLite3"
  "^strophe\\.h$=PkgConfig::STROPHE"
  "^qt6keychain/=qt6keychain"
  "^libebook/=tarnel_ebook")

set(folders "")
set(level 0)
foreach(entry IN LISTS layers)
  string(REPLACE "+" ";" siblings "${entry}")
  foreach(folder IN LISTS siblings)
    list(APPEND folders ${folder})
    set(level_${folder} ${level})
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()

set(faults "")

file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${SOURCE_DIR}/src/${entry} AND NOT entry IN_LIST folders)
    list(APPEND faults "src/${entry} is not a layer: add it to TARNEL_LAYERS in the top CMakeLists.txt")
  endif()
endforeach()

# The line number of `text` in `content`, for the report.
function(line_of content text out)
  string(FIND "${content}" "${text}" pos)
  string(SUBSTRING "${content}" 0 ${pos} before)
  string(REGEX MATCHALL "\n" breaks "${before}")
  list(LENGTH breaks n)
  math(EXPR n "${n} + 1")
  set(${out} ${n} PARENT_SCOPE)
endfunction()

foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/src/${folder})
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/${folder}/*.h ${SOURCE_DIR}/src/${folder}/*.hpp
       ${SOURCE_DIR}/src/${folder}/*.cpp ${SOURCE_DIR}/src/${folder}/*.c)
  list(SORT files)
  set(needs "")
  foreach(file IN LISTS files)
    file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" path "${line}")
      set(other "")
      if(path MATCHES "^([a-z]+)/")
        set(other ${CMAKE_MATCH_1})
      endif()
      if(other AND DEFINED level_${other})
        if(other STREQUAL folder)
          continue()
        endif()
        if(NOT level_${other} LESS level_${folder})
          file(READ ${SOURCE_DIR}/${file} content)
          line_of("${content}" "${line}" n)
          list(APPEND faults "${file}:${n}: includes \"${path}\": ${folder} may not include ${other}, which is not below it")
        endif()
        if(other STREQUAL "app")
          list(APPEND needs tarnel)
        else()
          list(APPEND needs tarnel_${other})
        endif()
        continue()
      endif()
      if(path MATCHES "^(Q[A-Za-z0-9]*)$" OR path MATCHES "^Qt([A-Za-z]+)/")
        if(path MATCHES "^Qt([A-Za-z]+)/")
          set(module ${CMAKE_MATCH_1})
        elseif(DEFINED qt_module_${path})
          set(module ${qt_module_${path}})
        else()
          file(GLOB found LIST_DIRECTORIES false ${qt_root}/Qt*/${path})
          set(module "")
          if(found)
            list(GET found 0 found)
            get_filename_component(module_dir ${found} DIRECTORY)
            get_filename_component(module_dir ${module_dir} NAME)
            string(REGEX REPLACE "^Qt" "" module ${module_dir})
          endif()
          set(qt_module_${path} "${module}")
        endif()
        if(module)
          list(APPEND needs Qt6::${module})
        endif()
        continue()
      endif()
      foreach(pair IN LISTS outside_headers)
        string(REGEX REPLACE "=[^=]*$" "" pattern "${pair}")
        string(REGEX REPLACE "^.*=" "" target "${pair}")
        if(path MATCHES "${pattern}")
          list(APPEND needs ${target})
        endif()
      endforeach()
    endforeach()
  endforeach()

  if(NOT DEFINED links_${folder})
    continue()
  endif()
  list(REMOVE_DUPLICATES needs)
  foreach(target IN LISTS needs)
    if(NOT target IN_LIST links_${folder})
      list(APPEND faults "src/${folder} includes from ${target} but does not link it")
    endif()
  endforeach()
  foreach(target IN LISTS links_${folder})
    if(NOT target IN_LIST needs)
      list(APPEND faults "src/${folder} links ${target} but includes nothing from it")
    endif()
  endforeach()
endforeach()

if(faults)
  foreach(fault IN LISTS faults)
    message("${fault}")
  endforeach()
  list(LENGTH faults n)
  list(JOIN layers " <- " order)
  message(FATAL_ERROR "${n} layering faults (order: ${order})")
endif()
list(JOIN layers " <- " order)
message(STATUS "includes and links follow the layers: ${order}")
