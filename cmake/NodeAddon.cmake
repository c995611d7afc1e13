# Builds a Node.js addon against the headers installed with the system's
# Node.js (no header download).
find_path(NODE_INCLUDE_DIR node_api.h
  PATHS /usr/include/node /usr/local/include/node
  NO_DEFAULT_PATH)
if(NOT NODE_INCLUDE_DIR)
  message(FATAL_ERROR "Node.js headers not found (expected /usr/include/node)")
endif()
set(ZENT_ADDON_OUTPUT_DIR ${CMAKE_BINARY_DIR}/addons)

function(zent_add_node_addon name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY ${ZENT_ADDON_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${name} SYSTEM PRIVATE ${NODE_INCLUDE_DIR})
  target_compile_definitions(${name} PRIVATE BUILDING_NODE_EXTENSION
    NODE_GYP_MODULE_NAME=${name})
endfunction()
