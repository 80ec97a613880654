# The layers, each in its own folder of src/, include one way only: downward.
#   sender: text, net  <-  telemetry  <-  sender  <-  ui (App, then its views)  <-  app (start-up and the programs)
#   relay:  text, net, sessions  <-  relay (rooms, the bus, the server and the program)
# Every layer includes as "folder/file.h" from the one root src/. That root alone cannot tell a layer below from
# one above, so each layer's build runs a check first (check_layer_includes.cmake) that fails the build on an
# include from a folder the layer does not use, naming the file, the line and the header.

set(CORVANE_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)

# corvane_layer(<target> [USES <folder>...])
# Makes <target>, defined in its folder's CMakeLists.txt, one layer: it includes from src/ and may include from
# its own folder and from the folders given (those of the layers it links), nothing else of ours. Call it after
# the target has all its sources. Checked: the target's sources and every header in its folder, so a
# header-only file that is in no target is checked too.
function(corvane_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${CORVANE_SOURCE_ROOT})
  else()
    target_include_directories(${target} PUBLIC ${CORVANE_SOURCE_ROOT})
  endif()

  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH folder ${CORVANE_SOURCE_ROOT} ${dir})
  get_target_property(sources ${target} SOURCES)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  set(files ${headers})
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${dir})
    cmake_path(IS_PREFIX CORVANE_SOURCE_ROOT ${source} NORMALIZE ours)
    if(ours AND source MATCHES "\\.(h|cpp)$")  # C++ of ours: not the resources, nor what the build generates
      list(APPEND files ${source})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES files)

  set(script ${PROJECT_SOURCE_DIR}/cmake/check_layer_includes.cmake)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DTARGET=${target} -DSOURCE_ROOT=${CORVANE_SOURCE_ROOT} -DFOLDER=${folder}
            "-DUSES=${arg_USES}" "-DFILES=${files}" -DSTAMP=${stamp} -P ${script}
    DEPENDS ${files} ${script}
    COMMENT "Checking that ${target} includes only from the layers it uses"
    VERBATIM)
  target_sources(${target} PRIVATE ${stamp})
endfunction()
