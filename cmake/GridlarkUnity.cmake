# Unity builds: the sources of one folder are compiled a few at a time as one unit. Most of a
# unit's compile time is the Qt, coroutine and JSON templates it instantiates and the headers it
# parses, shared by its neighbours: a batch of six costs about what two of its files cost alone.
# Batches stay within a folder, so a file added to a folder moves only that folder's batches.
#
# A file whose internal names (anonymous namespace, static helpers) clash with a neighbour's
# gets SKIP_UNITY_BUILD_INCLUSION in its CMakeLists.txt, or a more specific name.
# -DGRIDLARK_UNITY=OFF compiles every file alone (a unit that misses an include then shows).
option(GRIDLARK_UNITY "Compile the sources of a folder in batches" ON)
set(GRIDLARK_UNITY_BATCH 6 CACHE STRING "Most sources in one unity batch")

# gridlark_unity(<target>): call from the CMakeLists.txt that creates the target.
function(gridlark_unity target)
  if(NOT GRIDLARK_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE)
    get_filename_component(folder ${path} DIRECTORY)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED _count_${key})
      set(_count_${key} 0)
    endif()
    math(EXPR batch "${_count_${key}} / ${GRIDLARK_UNITY_BATCH}")
    math(EXPR _count_${key} "${_count_${key}} + 1")
    set_property(SOURCE ${path} PROPERTY UNITY_GROUP "${key}_${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC tells of every coroutine frame of a header's template that holds a type of an anonymous
  # namespace, unless that namespace is in the main file: in a batch the main file is the batch's.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
