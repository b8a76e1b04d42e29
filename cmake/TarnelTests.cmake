# Tests of a layer (tests/<layer>/):
# - every *_test.cpp goes into one program per layer, <layer>_tests, and still gets a CTest entry of its own,
#   named <layer>_<file stem> as before, which runs only the suites that file declares. A failure names its
#   file and GoogleTest names the case. A last entry, <layer>_unlisted_tests, runs whatever the file scan
#   did not attribute, so no test can silently drop out of the suite.
# - every *_itest.cpp (real peers on loopback) goes into the same program, or <layer>_prosody_itests when it
#   registers the shared prosody, the same way: an entry per file, each a process of its own, so they still
#   run in parallel (see tarnel_add_tests_in). Label 'integration'; everything else 'unit', tests/ui/ 'ui'.
# - test files are found in the layer's subfolders too, so they can mirror src/<layer>/<feature>/: a file there
#   is named by its path, tests/ui/chat/list_test.cpp → ui_chat_list_test (an entry or program name each).
# - tests/<layer>/helpers/*.cpp (and the .cpp files of any helpers/ folder below the layer) are compiled once
#   per layer and shared by its test and benchmark programs; a test file inside a helpers/ folder is no test.
#   A layer's tests may also use the helpers of layers below it that TARNEL_TEST_HELPERS_<layer> names (the
#   screens' chat tests talk to prosody through the chat layer's clients).
# Adding a test never means editing a build file.
# A sanitizer's build runs the same tests several times slower (ThreadSanitizer 5 to 15 times), and more so on a
# busy machine: its configuring sets how many times longer each test may take before CTest ends it.
set(TARNEL_TEST_TIMEOUT_SCALE 1 CACHE STRING "How many times the usual time a test may run before CTest ends it")
# An entry's time-out is a bound on a hang, not a guess at its length: a unit entry's quiet run stays under a
# quarter of 300 s, an integration entry's under a quarter of 600 s, and a file whose cases together would run
# longer gives each case an entry of its own (below). The suite's bound, what `make test` gives any entry
# without one (its --timeout), is the bound of the script checks, whose length follows the tree's size.
set(TARNEL_SUITE_TIMEOUT 900)
function(tarnel_suite_bound name)
  math(EXPR timeout "${TARNEL_SUITE_TIMEOUT} * ${TARNEL_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
endfunction()
function(tarnel_test_properties name label)
  if(label STREQUAL "integration")
    set(timeout 600)
  else()
    set(timeout 300)
  endif()
  math(EXPR timeout "${timeout} * ${TARNEL_TEST_TIMEOUT_SCALE}")
  # The test main ends with 77 when tests were skipped and none failed (support/TestKit.h, kSkippedExitCode).
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${timeout} SKIP_RETURN_CODE 77
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TARNEL_LOG_LEVEL=warn")
endfunction()

# The GoogleTest cases a test file declares, as --gtest_filter patterns ("Suite.Case"; value-parameterised
# and typed cases carry an instantiation prefix or a type index: "Prefix/Suite.Case/3", "Suite/0.Case").
function(tarnel_cases_of src out_patterns)
  file(STRINGS ${src} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
  set(patterns "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*([A-Z_]+)[ \t]*\\([ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+)")
      continue()
    endif()
    set(kind ${CMAKE_MATCH_1})
    set(suite ${CMAKE_MATCH_2})
    set(case ${CMAKE_MATCH_3})
    if(kind STREQUAL "TEST_P")
      list(APPEND patterns "*/${suite}.${case}/*")
    elseif(kind MATCHES "^TYPED_TEST")
      list(APPEND patterns "${suite}/*.${case}" "*/${suite}/*.${case}")
    else()
      list(APPEND patterns "${suite}.${case}")
    endif()
  endforeach()
  set(${out_patterns} ${patterns} PARENT_SCOPE)
endfunction()

# Splits the files of `list_var` (below `dir`) into those inside a helpers/ folder (into `out_helpers`) and
# the others (left in `list_var`). Judged on the path below `dir`, so a checkout path never matters.
function(tarnel_split_helpers dir list_var out_helpers)
  set(others "")
  set(helpers "")
  foreach(src IN LISTS ${list_var})
    file(RELATIVE_PATH relative ${dir} ${src})
    if(relative MATCHES "(^|/)helpers/")
      list(APPEND helpers ${src})
    else()
      list(APPEND others ${src})
    endif()
  endforeach()
  set(${list_var} ${others} PARENT_SCOPE)
  set(${out_helpers} ${helpers} PARENT_SCOPE)
endfunction()

function(tarnel_layer_helpers layer out_target)
  set(name ${layer}_test_helpers)
  if(NOT TARGET ${name})
    file(GLOB_RECURSE layer_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${layer}/*.cpp)
    tarnel_split_helpers(${PROJECT_SOURCE_DIR}/tests/${layer} layer_sources helper_sources)
    if(NOT helper_sources)
      set(${out_target} "" PARENT_SCOPE)
      return()
    endif()
    add_library(${name} OBJECT ${helper_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/tests/${layer})
    target_link_libraries(${name} PUBLIC tarnel_${layer} tarnel_testkit)
    # The helpers of lower layers this layer's tests use, for their headers; their objects go into the
    # programs that name them.
    foreach(lower IN LISTS TARNEL_TEST_HELPERS_${layer})
      tarnel_layer_helpers(${lower} borrowed)
      if(borrowed)
        target_link_libraries(${name} PRIVATE ${borrowed})
      endif()
    endforeach()
    tarnel_use_pch(${name} tests)
    tarnel_unity(${name})
  endif()
  set(${out_target} ${name} PARENT_SCOPE)
endfunction()

# The name of a test file's entry: <layer>_<path below the layer without .cpp, "/" as "_">.
function(tarnel_test_name layer src out_name)
  file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR}/${layer} ${src})
  string(REGEX REPLACE "\\.cpp$" "" relative ${relative})
  string(REPLACE "/" "_" relative ${relative})
  set(${out_name} ${layer}_${relative} PARENT_SCOPE)
endfunction()

# Whether a test file's cases each get an entry of their own (<entry>.<Suite>.<Case>) instead of one entry for
# the file: a file of many long cases (each starting a site of its own, say) says so on a line of its own,
# "// Each case is a CTest entry of its own.", so no entry runs them all in one time-out.
function(tarnel_entry_per_case src out)
  file(STRINGS ${src} marker REGEX "^// Each case is a CTest entry of its own\\.")
  if(marker)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The CTest entries of one test file run by `program`: one for the file, or one per case (see above).
function(tarnel_add_file_entries name src program filters label)
  tarnel_entry_per_case(${src} per_case)
  if(per_case)
    foreach(filter IN LISTS filters)
      string(REGEX REPLACE "[^A-Za-z0-9_.]" "" case_name "${filter}")
      add_test(NAME ${name}.${case_name} COMMAND ${program} --gtest_filter=${filter})
      tarnel_test_properties(${name}.${case_name} ${label})
    endforeach()
  else()
    list(JOIN filters ":" filter)
    add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter})
    tarnel_test_properties(${name} ${label})
  endif()
endfunction()

# One program of a layer's test files, compiled in batches; a CTest entry per file that runs only the suites
# it declares (an *_itest.cpp file's labelled 'integration', the others `label`), and
# <layer>_unlisted_<tests|prosody_itests> for whatever the scan did not attribute.
function(tarnel_add_batched_program layer program label sources helpers)
  add_executable(${program} ${sources})
  tarnel_unity(${program})
  target_link_libraries(${program} PRIVATE tarnel_${layer} tarnel_testkit tarnel_testmain ${helpers})
  tarnel_use_pch(${program} tests)
  set(all_filters "")
  foreach(src IN LISTS sources)
    tarnel_test_name(${layer} ${src} name)
    tarnel_cases_of(${src} filters)
    if(NOT filters)
      message(FATAL_ERROR "${src} declares no test")
    endif()
    list(APPEND all_filters ${filters})
    if(src MATCHES "_itest\\.cpp$")
      tarnel_add_file_entries(${name} ${src} ${program} "${filters}" integration)
    else()
      tarnel_add_file_entries(${name} ${src} ${program} "${filters}" ${label})
    endif()
  endforeach()
  list(JOIN all_filters ":" all_filter)
  string(REGEX REPLACE "^${layer}_" "${layer}_unlisted_" unlisted ${program})
  add_test(NAME ${unlisted} COMMAND ${program} --gtest_filter=-${all_filter})
  tarnel_test_properties(${unlisted} ${label})
endfunction()

function(tarnel_add_tests_in layer)
  if(NOT TARGET tarnel_${layer})
    return()
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${layer})
  file(GLOB_RECURSE unit_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB_RECURSE itest_sources CONFIGURE_DEPENDS ${dir}/*_itest.cpp)
  tarnel_split_helpers(${dir} unit_sources ignored)
  tarnel_split_helpers(${dir} itest_sources ignored)
  # Names must stay unique: tests/ui/chat_list_test.cpp and tests/ui/chat/list_test.cpp would share one.
  set(seen_names "")
  foreach(src IN LISTS unit_sources itest_sources)
    tarnel_test_name(${layer} ${src} name)
    if(name IN_LIST seen_names)
      message(FATAL_ERROR "${src}: another test file of ${layer} is also named ${name}")
    endif()
    list(APPEND seen_names ${name})
  endforeach()
  tarnel_layer_helpers(${layer} helpers)
  foreach(lower IN LISTS TARNEL_TEST_HELPERS_${layer})
    tarnel_layer_helpers(${lower} borrowed)
    list(APPEND helpers ${borrowed})
  endforeach()
  if(layer STREQUAL "ui")
    set(unit_label ui)
  else()
    set(unit_label unit)
  endif()

  # A layer's unit and integration test files share one program, <layer>_tests, each file still an entry
  # of its own (<layer>_<file stem>, label 'integration' for an *_itest.cpp) that runs only its own suites in
  # a process of its own, so entries run in parallel and what one file starts (peers, a SIP bed, singletons)
  # never meets another's. One program per layer is one link and one moc run instead of two or three; the unit
  # and the integration files compile in the same batches (tarnel_group_batches), so the names each file keeps
  # to itself are unique within the whole program. The files that register a program-wide
  # environment (the shared prosody, which every entry of their program then starts) share
  # <layer>_prosody_itests instead, so the others never start it; a group of one such file keeps a program of
  # its own, named like its entry.
  set(batched_sources ${unit_sources})
  set(prosody_itests "")
  set(own_itests "")
  foreach(src IN LISTS itest_sources)
    file(STRINGS ${src} environments REGEX "AddGlobalTestEnvironment")
    if(NOT layer IN_LIST TARNEL_BATCHED_ITEST_LAYERS)
      list(APPEND own_itests ${src})
    elseif(environments)
      list(APPEND prosody_itests ${src})
    else()
      list(APPEND batched_sources ${src})
    endif()
  endforeach()
  list(LENGTH prosody_itests count)
  if(count LESS 2)
    list(APPEND own_itests ${prosody_itests})
    set(prosody_itests "")
  endif()
  if(batched_sources)
    tarnel_add_batched_program(${layer} ${layer}_tests ${unit_label} "${batched_sources}" "${helpers}")
  endif()
  foreach(src IN LISTS own_itests)
    tarnel_test_name(${layer} ${src} name)
    add_executable(${name} ${src})
    # A batch of one file and the program's moc output (cmake/TarnelMoc.cmake): one compile instead of two.
    tarnel_unity(${name})
    target_link_libraries(${name} PRIVATE tarnel_${layer} tarnel_testkit tarnel_testmain ${helpers})
    tarnel_use_pch(${name} tests)
    tarnel_entry_per_case(${src} per_case)
    if(per_case)
      tarnel_cases_of(${src} filters)
      tarnel_add_file_entries(${name} ${src} ${name} "${filters}" integration)
    else()
      add_test(NAME ${name} COMMAND ${name})
      tarnel_test_properties(${name} integration)
    endif()
  endforeach()
  if(prosody_itests)
    tarnel_add_batched_program(${layer} ${layer}_prosody_itests integration "${prosody_itests}" "${helpers}")
  endif()
endfunction()
