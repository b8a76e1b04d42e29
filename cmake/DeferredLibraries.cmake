# Libraries a shared library of ours opens only when first called, not as dependencies loaded with it.
#
# The session library's own dependencies cost the dynamic loader most of the session's start (mapping and
# relocating liblinphone's tree of about 140 libraries, libebook's and FFmpeg's: about 85 % of the
# loader's time for the session), and the main screen needs none of them before it is painted. So the session
# library is linked against stand-ins for the functions it calls in them (cmake/MakeDeferredStubs.cmake writes
# them from what the library's archives leave undefined), and with --as-needed the real libraries drop out of
# its dependencies; ui/session/DeferredLibraries.* opens them on the first call or ahead of it.
#   tarnel_defer_libraries(<shared target> ARCHIVES <static targets> LIBRARIES <library files>)
# A library the archives take anything but functions of stays a dependency (the build says which).
#
# The stand-ins are x86-64 code: TARNEL_DEFER_LIBRARIES is ON by default there only, and elsewhere the
# libraries are linked as usual (OFF forces that on x86-64 too).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8
   AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(tarnel_can_defer ON)
else()
  set(tarnel_can_defer OFF)
endif()
option(TARNEL_DEFER_LIBRARIES "Open the SIP stack, libebook and FFmpeg after the first window (x86-64 only)"
  ${tarnel_can_defer})
if(TARNEL_DEFER_LIBRARIES AND NOT tarnel_can_defer)
  message(FATAL_ERROR "TARNEL_DEFER_LIBRARIES needs x86-64 Linux (this is ${CMAKE_SYSTEM_PROCESSOR}): turn it OFF")
endif()
function(tarnel_defer_libraries target)
  cmake_parse_arguments(ARG "" "" "ARCHIVES;LIBRARIES" ${ARGN})
  set(archives "")
  foreach(archive IN LISTS ARG_ARCHIVES)
    list(APPEND archives "$<TARGET_FILE:${archive}>")
  endforeach()
  list(JOIN archives "|" archive_arg)
  list(JOIN ARG_LIBRARIES "|" library_arg)
  set(stubs ${CMAKE_CURRENT_BINARY_DIR}/${target}_deferred_stubs.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_deferred_stubs.stamp)
  add_custom_command(OUTPUT ${stamp}
    BYPRODUCTS ${stubs}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP} "-DARCHIVES=${archive_arg}"
      "-DLIBRARIES=${library_arg}" -DOUTPUT=${stubs} -DSTAMP=${stamp}
      -P ${PROJECT_SOURCE_DIR}/cmake/MakeDeferredStubs.cmake
    DEPENDS ${ARG_ARCHIVES} ${archives} ${ARG_LIBRARIES} ${PROJECT_SOURCE_DIR}/cmake/MakeDeferredStubs.cmake
    COMMENT "Listing the functions ${target} calls in the libraries it opens late"
    VERBATIM)
  target_sources(${target} PRIVATE ${stubs} ${stamp})
  set_source_files_properties(${stubs} ${stamp} PROPERTIES SKIP_AUTOGEN ON SKIP_UNITY_BUILD_INCLUSION ON
    SKIP_PRECOMPILE_HEADERS ON)
  target_compile_definitions(${target} PRIVATE TARNEL_DEFER_LIBRARIES=1)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  target_link_options(${target} PRIVATE "LINKER:--as-needed")
endfunction()
