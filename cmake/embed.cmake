# Compiles the interface into the executable as the target vexilo_assets, which the window
# serves through its own URI scheme and the API server serves in headless mode.
# With VEXILO_BUILD_FRONTEND, frontend/ is built with npm and its
# dist/ is embedded; otherwise the placeholder page under src/platform/placeholder/ is.
# Included from src/CMakeLists.txt.

set(VEXILO_EMBED_DIR ${CMAKE_BINARY_DIR}/embedded)
set(VEXILO_EMBED_ASM ${VEXILO_EMBED_DIR}/embedded_files.S)
set(VEXILO_EMBED_TABLE ${VEXILO_EMBED_DIR}/embedded_files.cpp)
set(VEXILO_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)

if(VEXILO_BUILD_FRONTEND)
  find_program(VEXILO_NPM npm REQUIRED)
  file(GLOB_RECURSE vexilo_frontend_inputs CONFIGURE_DEPENDS
    ${VEXILO_FRONTEND_DIR}/src/* ${VEXILO_FRONTEND_DIR}/public/*
    ${VEXILO_FRONTEND_DIR}/*.html ${VEXILO_FRONTEND_DIR}/*.json
    ${VEXILO_FRONTEND_DIR}/vite.config.* ${VEXILO_FRONTEND_DIR}/.env*)
  set(vexilo_frontend_stamp ${VEXILO_EMBED_DIR}/frontend.stamp)
  add_custom_command(
    OUTPUT ${vexilo_frontend_stamp}
    COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${VEXILO_FRONTEND_DIR} -DNPM=${VEXILO_NPM}
            -P ${PROJECT_SOURCE_DIR}/cmake/npm_build.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${vexilo_frontend_stamp}
    DEPENDS ${vexilo_frontend_inputs} ${PROJECT_SOURCE_DIR}/cmake/npm_build.cmake
    COMMENT "Building the interface in frontend/"
    USES_TERMINAL VERBATIM)
  set(vexilo_embed_root ${VEXILO_FRONTEND_DIR}/dist)
  set(vexilo_embed_inputs ${vexilo_frontend_stamp})
else()
  set(vexilo_embed_root ${PROJECT_SOURCE_DIR}/src/platform/placeholder)
  file(GLOB_RECURSE vexilo_embed_inputs CONFIGURE_DEPENDS ${vexilo_embed_root}/*)
endif()

# Runs on every build: the file names under dist/ are known only after the interface is
# built (and someone may rebuild it by hand), so the generator lists them each time and
# rewrites its outputs only when they change.
add_custom_target(vexilo_embed_files
  COMMAND ${CMAKE_COMMAND} -DEMBED_ROOT=${vexilo_embed_root}
          -DEMBED_ASM=${VEXILO_EMBED_ASM} -DEMBED_TABLE=${VEXILO_EMBED_TABLE}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
  BYPRODUCTS ${VEXILO_EMBED_ASM} ${VEXILO_EMBED_TABLE}
  DEPENDS ${vexilo_embed_inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
  VERBATIM)

add_library(vexilo_assets STATIC ${VEXILO_EMBED_ASM} ${VEXILO_EMBED_TABLE})
add_dependencies(vexilo_assets vexilo_embed_files)
target_include_directories(vexilo_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
# The hashes inside the .S already make it change with its files; naming the inputs here
# as well re-assembles it even when only a file's time changed.
set_source_files_properties(${VEXILO_EMBED_ASM} PROPERTIES OBJECT_DEPENDS "${vexilo_embed_inputs}")
