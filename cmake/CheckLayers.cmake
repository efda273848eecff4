# Checks the library lists of DnsLibraries.cmake against the files under src/:
# every module is listed exactly once, every listed module exists, and no
# module includes a header of a library it does not depend on.
# At configure time: include() it and call dns_check_layers(SOURCE_DIR).
# As a test: cmake -DDNS_SOURCE_DIR=... -P CheckLayers.cmake

cmake_minimum_required(VERSION 3.25)

function(dns_check_layers source_dir)
  set(problems)
  set(src ${source_dir}/src)

  # Module -> library, and each library's reachable set.
  set(seen_libraries)
  foreach(lib ${DNS_LIBRARIES})
    set(reach ${lib})
    foreach(dep ${${lib}_DEPENDS})
      if(NOT dep IN_LIST seen_libraries)
        list(APPEND problems "${lib} depends on ${dep}, which is not listed before it")
      endif()
      list(APPEND reach ${reach_${dep}})
    endforeach()
    list(REMOVE_DUPLICATES reach)
    set(reach_${lib} ${reach})
    list(APPEND seen_libraries ${lib})
    foreach(module ${${lib}_MODULES})
      if(DEFINED owner_${module})
        list(APPEND problems "src/${module} is listed in both ${owner_${module}} and ${lib}")
      endif()
      set(owner_${module} ${lib})
      if(NOT EXISTS ${src}/${module}.cpp AND NOT EXISTS ${src}/${module}.h)
        list(APPEND problems "${lib} lists src/${module}, which has no .cpp or .h")
      endif()
    endforeach()
  endforeach()

  file(GLOB_RECURSE files RELATIVE ${src} ${src}/*.cpp ${src}/*.h)
  list(SORT files)
  foreach(file ${files})
    string(REGEX REPLACE "\\.(cpp|h)$" "" module ${file})
    if(NOT DEFINED owner_${module})
      list(APPEND problems "src/${file} is in no library: add src/${module} to one list in cmake/DnsLibraries.cmake")
      continue()
    endif()
    set(lib ${owner_${module}})
    file(STRINGS ${src}/${file} includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]*)\\.h\".*" "\\1" target ${line})
      if(NOT DEFINED owner_${target})
        continue()
      endif()
      if(NOT owner_${target} IN_LIST reach_${lib})
        list(APPEND problems
             "src/${file} (${lib}) includes ${target}.h of ${owner_${target}}, which ${lib} does not depend on")
      endif()
    endforeach()
  endforeach()

  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "library layout:\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  include(${CMAKE_CURRENT_LIST_DIR}/DnsLibraries.cmake)
  dns_check_layers(${DNS_SOURCE_DIR})
endif()
