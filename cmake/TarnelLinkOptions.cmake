# Link options of our shared libraries that make the dynamic loader's work at start smaller (the first window
# waits for it; bench/startup/instructions.sh counts it).
#
# -Bsymbolic-functions: a library's calls to its own functions, and the function pointers in its own vtables,
# are bound when it is linked instead of being looked up by the loader through every library of the process
# (about a third of our libraries' symbol references). Data (vtables, type information, static meta-objects)
# stays interposable, so each of them has one address in the process, as Qt's own libraries do. Nothing of
# ours relies on replacing a function of one of our libraries from outside it.
#
# Checked and not used: -z now (our libraries bind calls lazily; binding all of them up front costs the first
# window what lazy binding spreads over the session), --hash-style=gnu (the toolchain already writes the GNU
# hash table the loader uses) and --as-needed (the compiler driver passes it already). The program's own
# needed libraries put Qt first (src/app/CMakeLists.txt).
#   tarnel_apply_link_options(<folder>): every shared library defined under <folder>.
function(tarnel_apply_link_options folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    tarnel_apply_link_options(${subfolder})
  endforeach()
endfunction()

# The foundation carries the parts of spdlog and fmt the program uses (src/foundation/LogLibraries.cpp) and
# shows them to the other libraries and programs: its export map is the shared one with their names added. The
# other libraries keep theirs, so the copies of spdlog's and fmt's templates they make stay inside them.
function(tarnel_export_log_libraries target)
  set(shared_map ${PROJECT_SOURCE_DIR}/cmake/SharedExports.map)
  set(map ${PROJECT_BINARY_DIR}/${target}Exports.map)
  file(READ ${shared_map} text)
  string(REPLACE "  local:" "    _ZN6spdlog*;\n    _ZNK6spdlog*;\n    _ZTVN6spdlog*;\n    _ZTIN6spdlog*;\n    _ZTSN6spdlog*;
    _ZN3fmt*;\n    _ZNK3fmt*;\n    _ZTVN3fmt*;\n    _ZTIN3fmt*;\n    _ZTSN3fmt*;\n  local:" text "${text}")
  file(CONFIGURE OUTPUT ${map} CONTENT "${text}" @ONLY)
  get_target_property(options ${target} LINK_OPTIONS)
  list(TRANSFORM options REPLACE "--version-script=${shared_map}" "--version-script=${map}")
  set_target_properties(${target} PROPERTIES LINK_OPTIONS "${options}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
