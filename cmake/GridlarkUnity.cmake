# Unity builds: the sources of one folder are compiled many at a time as one unit. Most of a
# unit's compile time is the Qt, coroutine and JSON templates it instantiates and the headers it
# parses, shared by its neighbours: a batch of eighteen costs about what five of its files cost
# alone. Batches stay within a folder, so a file added to a folder moves only that folder's batches.
#
# The batches are our own files, which include their sources by a path relative to the batch: a
# clone at another path then compiles the same text (CMake's own batches name their sources by
# absolute path, which reaches __FILE__ in Qt's asserts and log calls, so the compiler cache missed
# every batch of a fresh clone).
#
# Every internal name (anonymous namespace, static helper) is its file's own: a helper named like a
# helper of another file of its folder breaks that folder's batch. A file that cannot avoid it gets
# SKIP_UNITY_BUILD_INCLUSION in its CMakeLists.txt; like a file with compile definitions, options or
# include folders of its own, it is then compiled alone, which costs about what three cost in a batch.
# Files whose text would change the meaning of the files after them (a using-directive at namespace
# scope) can get GRIDLARK_UNITY_APART instead: they are batched only with each other (the ones of
# their folder, or of their target), which spares all but one of them the batch's shared headers.
# -DGRIDLARK_UNITY=OFF compiles every file alone (a unit that misses an include then shows).
option(GRIDLARK_UNITY "Compile the sources of a folder in batches" ON)
set(GRIDLARK_UNITY_BATCH_SIZE 18 CACHE STRING "Most sources in one unity batch of a library")
set(GRIDLARK_UNITY_TEST_BATCH_SIZE 18 CACHE STRING "Most sources in one unity batch of a test executable")
# folder: a batch holds sources of one folder (an edit recompiles a few neighbours only). target: a
# batch holds sources of any folder of its target, in as few batches of at most the batch size as
# hold them all, evenly filled: a build from scratch (CI's) parses the shared headers and emits the
# shared templates once per batch, so fewer, larger batches cost less in all.
set(GRIDLARK_UNITY_SPAN folder CACHE STRING "What one unity batch spans: folder or target")
set_property(CACHE GRIDLARK_UNITY_SPAN PROPERTY STRINGS folder target)

# gridlark_unity(<target> [<most sources in a batch>]): call from the CMakeLists.txt that creates the
# target. The batches are made when that file has been read, so the source properties it sets after
# the call count.
# The batch key of a file's folder (relative to the source tree), with `suffix`: sets `key`.
macro(_gridlark_unity_folder_key path suffix)
  get_filename_component(folder ${path} DIRECTORY)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${folder})
  string(MAKE_C_IDENTIFIER "${folder}${suffix}" key)
endmacro()

# Puts `path` into batch `given` of `key`, or, when `given` is empty, into the batch its place
# among the key's files gives (`size` files a batch). Runs in gridlark_unity's scope.
macro(_gridlark_unity_place path key given)
  if(NOT DEFINED _count_${key})
    set(_count_${key} 0)
    list(APPEND keys ${key})
  endif()
  if("${given}" STREQUAL "")
    math(EXPR batch "${_count_${key}} / ${size}")
  else()
    set(batch ${given})
  endif()
  math(EXPR _count_${key} "${_count_${key}} + 1")
  file(RELATIVE_PATH relative ${unity_dir} ${path})
  string(APPEND _text_${key}_${batch} "#include \"${relative}\"\n")
  list(APPEND _batches_${key} ${batch})
  set_source_files_properties(${path} PROPERTIES HEADER_FILE_ONLY ON)
  set_property(GLOBAL APPEND PROPERTY _GRIDLARK_UNITY_BATCHED ${path})
endmacro()

function(gridlark_unity target)
  if(NOT GRIDLARK_UNITY)
    return()
  endif()
  set(size ${GRIDLARK_UNITY_BATCH_SIZE})
  if(ARGC GREATER 1)
    set(size ${ARGV1})
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _gridlark_unity_batches [[${target}]] [[${size}]])")
  # GCC tells of every coroutine frame of a header's template that holds a type of an anonymous
  # namespace, unless that namespace is in the main file: in a batch the main file is the batch's.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    # GCC collects its garbage each time its heap has doubled since the last collection, and a batch
    # keeps most of what it builds: collecting when the heap has tripled spends 4-6 % less processor
    # time on the largest batches for 5-8 % more memory (the largest, the service's tests, 1.87 ->
    # 1.98 GB). A target that sets its own threshold after this call keeps it.
    target_compile_options(${target} PRIVATE --param=ggc-min-expand=200)
  endif()
endfunction()

function(_gridlark_unity_batches target size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unity_dir ${binary_dir}/CMakeFiles/${target}.dir/Unity)
  set(keys)
  set(batchable)
  set(apart)
  # A source of several targets (the tests' shared entry) is in a batch of each: the batch of the
  # first made it a header, which leaves it out of every target's own compiles.
  get_property(batched GLOBAL PROPERTY _GRIDLARK_UNITY_BATCHED)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE)
    if(path IN_LIST batched)
      list(APPEND batchable ${path})
      continue()
    endif()
    set(alone OFF)
    foreach(property SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_DEFINITIONS COMPILE_OPTIONS
                     COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    get_source_file_property(value ${path} GRIDLARK_UNITY_APART)
    if(alone)
    elseif(value)
      list(APPEND apart ${path})
    else()
      list(APPEND batchable ${path})
    endif()
  endforeach()
  if(GRIDLARK_UNITY_SPAN STREQUAL "target")
    # Sorted by path, so that a batch holds whole folders where it can (they share most headers).
    list(SORT batchable)
    list(LENGTH batchable total)
    math(EXPR batches "(${total} + ${size} - 1) / ${size}")
    set(_count 0)
  endif()
  foreach(path IN LISTS batchable)
    if(GRIDLARK_UNITY_SPAN STREQUAL "target")
      # Each batch is a "folder" of its own (unity_<target>_<n>_0_cxx.cxx): the co_await check
      # reads batches of different folders together, and these batches share no internal name.
      math(EXPR part "${_count} * ${batches} / ${total}")
      string(MAKE_C_IDENTIFIER "${target}_${part}" key)
      math(EXPR _count "${_count} + 1")
      _gridlark_unity_place(${path} ${key} 0)
    else()
      _gridlark_unity_folder_key(${path} "")
      _gridlark_unity_place(${path} ${key} "")
    endif()
  endforeach()
  # The files batched apart, in batches of their own (unity_<target or folder>_apart_<n>_cxx.cxx).
  foreach(path IN LISTS apart)
    if(GRIDLARK_UNITY_SPAN STREQUAL "target")
      string(MAKE_C_IDENTIFIER "${target}_apart" key)
    else()
      _gridlark_unity_folder_key(${path} "_apart")
    endif()
    _gridlark_unity_place(${path} ${key} "")
  endforeach()
  # With the target property GRIDLARK_UNITY_MOCS, moc's output for the target's headers, otherwise
  # a unit of its own (mocs_compilation.cpp) that parses again the headers and templates the
  # batches parse, goes at the end of the target's last batch (whose compile already waits for
  # moc). The files batched apart are left out: their using-directives would reach it.
  get_target_property(automoc ${target} AUTOMOC)
  get_target_property(fold_mocs ${target} GRIDLARK_UNITY_MOCS)
  list(LENGTH keys key_count)
  if(automoc AND fold_mocs AND key_count GREATER 0)
    get_target_property(autogen_dir ${target} AUTOGEN_BUILD_DIR)
    if(NOT autogen_dir)
      set(autogen_dir ${binary_dir}/${target}_autogen)
    endif()
    set(last_key)
    foreach(key IN LISTS keys)
      if(NOT key MATCHES "_apart$")
        set(last_key ${key})
      endif()
    endforeach()
    if(last_key)
      list(GET _batches_${last_key} -1 batch)
      file(RELATIVE_PATH relative ${unity_dir} ${autogen_dir}/mocs_compilation.cpp)
      string(APPEND _text_${last_key}_${batch} "#include \"${relative}\"\n")
      set_source_files_properties(${autogen_dir}/mocs_compilation.cpp PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endif()
  set(batch_files)
  foreach(key IN LISTS keys)
    list(REMOVE_DUPLICATES _batches_${key})
    foreach(batch IN LISTS _batches_${key})
      set(file ${unity_dir}/unity_${key}_${batch}_cxx.cxx)
      # Written only when it changes, so that configuring again compiles nothing.
      file(CONFIGURE OUTPUT ${file} CONTENT "/* generated by gridlark_unity */\n${_text_${key}_${batch}}"
           @ONLY)
      list(APPEND batch_files ${file})
    endforeach()
  endforeach()
  target_sources(${target} PRIVATE ${batch_files})
  # moc reads the headers of the sources already; a batch holds nothing else for it.
  set_source_files_properties(${batch_files} PROPERTIES SKIP_AUTOMOC ON SKIP_AUTOUIC ON)
endfunction()
