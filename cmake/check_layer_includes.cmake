# Run by the build of each layer (see layers.cmake): fails when one of the layer's files includes a header from a
# folder of src/ that the layer does not use, so an include that runs up the layers never builds.
#   -DTARGET=name -DSOURCE_ROOT=src -DFOLDER=own folder -DUSES=folders -DFILES=absolute paths -DSTAMP=file
cmake_minimum_required(VERSION 3.25)

set(allowed ${FOLDER} ${USES})
file(GLOB ours LIST_DIRECTORIES true RELATIVE "${SOURCE_ROOT}" "${SOURCE_ROOT}/*")

# The folder under src/ that an include names, or nothing when it names none of ours (the standard library,
# Boost, Qt, a file beside the includer).
function(folder_of include file out)
  set(folder "")
  if(include MATCHES "^\\.")
    get_filename_component(dir "${file}" DIRECTORY)
    get_filename_component(path "${include}" ABSOLUTE BASE_DIR "${dir}")
    file(RELATIVE_PATH include "${SOURCE_ROOT}" "${path}")
  endif()
  if(include MATCHES "^([^/.][^/]*)/")
    list(FIND ours "${CMAKE_MATCH_1}" at)
    if(at GREATER -1)
      set(folder "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

set(faults "")
foreach(file IN LISTS FILES)
  file(READ "${file}" text)
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*[\"<][^\">\n]+[\">]" lines "${text}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*[\"<]([^\">]+)[\">]$" "\\1" include "${line}")
    folder_of("${include}" "${file}" folder)
    if(folder STREQUAL "" OR folder IN_LIST allowed)
      continue()
    endif()
    string(FIND "${text}" "${line}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks number)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^\n")  # the match starts at the line break before the include
      math(EXPR number "${number} + 1")
    endif()
    file(RELATIVE_PATH shown "${SOURCE_ROOT}/.." "${file}")
    string(APPEND faults "\n  ${shown}:${number}: includes \"${include}\" from src/${folder}")
  endforeach()
endforeach()

if(NOT faults STREQUAL "")
  list(TRANSFORM allowed PREPEND "src/")
  list(JOIN allowed ", " uses)
  message(FATAL_ERROR "${TARGET} includes from a layer it does not use:${faults}\n"
                      "Layers include downward only: ${TARGET} may include from ${uses} only.")
endif()
file(TOUCH "${STAMP}")
