# A shared library of ours shows only our own names (cmake/SharedExports.map), and leaves no symbol open, except
# under a sanitizer: there the program brings the sanitizer's runtime, which the libraries call into.
function(tarnel_shared_exports target)
  set(map ${PROJECT_SOURCE_DIR}/cmake/SharedExports.map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  if(NOT TARNEL_FUZZ AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# One library per src/ folder, made from every source file in it (subfolders included), so adding a file
# never means editing a build file. DEPS: what its files include from (the layer test checks both ways);
# a layer that is not below this one stops the configuration. SHARED: a layer of the program's front (the part
# that starts before the session library is opened), which the front and the session library share as one
# copy; the others are static and go into the session library (src/ui/CMakeLists.txt). SOURCES: the files,
# when not every file of the folder.
function(tarnel_add_library name)
  cmake_parse_arguments(ARG "SHARED" "FOLDER" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  if(ARG_FOLDER)
    set(folder ${ARG_FOLDER})
  else()
    string(REGEX REPLACE "^tarnel_" "" folder ${name})
  endif()
  tarnel_check_layer_links(${folder} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${sources})
    # Beside the program in the build tree; in lib/tarnel once installed.
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TARNEL_PROGRAM_DIR})
    install(TARGETS ${name} LIBRARY DESTINATION ${TARNEL_INSTALL_LIBDIR})
    tarnel_shared_exports(${name})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # What only the library's own files include (the address book, the keychain): linked into every program
  # through the static library, but their headers stay out of everything that includes ours.
  target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  tarnel_use_pch(${name} product)
  tarnel_unity(${name})
endfunction()

# Unity (jumbo) builds: a target's files compile in batches, each batch one compiler run that parses the
# shared headers once and generates the inline functions they share once: at most 32 files a batch for the
# libraries and for the test code (tests/CMakeLists.txt), spread evenly over as few batches as that allows
# (cmake/TarnelMoc.cmake). A batch's fixed cost (the outside headers, and at -O2 the inline code they bring)
# is a third to a half of it, so fewer, fuller batches are most of what a cold build saves; a batch of 32
# takes about 2 GB of memory to compile. Every name a source file keeps to itself (anonymous namespace,
# static) is therefore unique within its library or test program, whatever batch it lands in: a per-file
# logger is k<File>Log. Turn it off to compile file by file (-DTARNEL_UNITY=OFF), e.g. to check a file's own
# includes, or lower the maxima for quicker rebuilds of one file.
option(TARNEL_UNITY "Compile the libraries' and test programs' files in batches" ON)
set(TARNEL_UNITY_BATCH_MAX 32 CACHE STRING "Most files per batch of a library's unity build")
set(TARNEL_UNITY_TEST_BATCH_MAX 32 CACHE STRING "Most files per batch of the test code's unity build")
set(TARNEL_UNITY_BATCH ${TARNEL_UNITY_BATCH_MAX})

function(tarnel_unity target)
  if(TARNEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNEL_UNITY_BATCH})
    # A batch includes the files like headers, and GCC then warns about every type from an anonymous
    # namespace used in another type; within one file that is exactly what the anonymous namespace is for.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Precompiled outside headers (Qt, the standard library, GoogleTest): two headers, each compiled once by a
# holder target and reused by every target of its kind, instead of every file parsing the same headers again.
# A reused header is only valid for the same compiler flags, so the holders link the union of what their
# users link; macros that only some users define (QT_WEBSOCKETS_LIB, the libstrophe version) are not
# read by these headers, and GCC checks that for us: -Winvalid-pch reports any user it cannot serve.
option(TARNEL_PCH "Share precompiled outside headers across targets" OFF)

function(tarnel_make_pch_holders)
  if(NOT TARNEL_PCH)
    return()
  endif()
  add_library(tarnel_pch_product OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/PchHolder.cpp)
  target_link_libraries(tarnel_pch_product PRIVATE Qt6::Core Qt6::Network Qt6::Gui Qt6::Widgets
                        spdlog::spdlog)
  target_precompile_headers(tarnel_pch_product PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/pch/ProductPch.h>)
  if(TARNEL_TESTS)
    add_library(tarnel_pch_tests OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/PchHolder.cpp)
    target_link_libraries(tarnel_pch_tests PRIVATE Qt6::Core Qt6::Network Qt6::Gui Qt6::Widgets
                          spdlog::spdlog tarnel_qttest GTest::gtest GTest::gmock)
    target_precompile_headers(tarnel_pch_tests PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/pch/TestPch.h>)
  endif()
endfunction()

# kind: product (the libraries and the program) or tests (test kit, test and fuzz programs, benchmarks).
function(tarnel_use_pch target kind)
  if(TARNEL_PCH AND TARGET tarnel_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM tarnel_pch_${kind})
  endif()
endfunction()
