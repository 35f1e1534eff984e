# Each layer sees only its own headers and those of the layers it links: its
# include root is a folder of the build holding one link, PREFIX -> SOURCE,
# so "#include "app/sheets/x.h"" from a window file names a path that its
# compiler cannot find, and an include that runs upward fails to build.
function(kesto_layer_include_root target prefix source)
  string(REPLACE "/" "_" root_name "${prefix}")
  set(root ${CMAKE_BINARY_DIR}/include/${root_name})
  get_filename_component(parent ${root}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  # A build folder reused for another checkout keeps its links: one that
  # points elsewhere would compile this tree's sources against those headers.
  set(current "")
  if(IS_SYMLINK ${root}/${prefix})
    file(READ_SYMLINK ${root}/${prefix} current)
  endif()
  if(NOT current STREQUAL source)
    file(REMOVE ${root}/${prefix})
    file(CREATE_LINK ${source} ${root}/${prefix} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
