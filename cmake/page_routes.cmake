# Writes platform/page_routes.h under the build folder from frontend/src/router/page-routes.json,
# the one list of the page's routes: the window and the API server answer each with index.html,
# and a test of the router fails when its routes differ from the list.
# Included from src/CMakeLists.txt; the header is rewritten only when its text changes.

set(vexilo_page_routes_json ${PROJECT_SOURCE_DIR}/frontend/src/router/page-routes.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vexilo_page_routes_json})
file(READ ${vexilo_page_routes_json} vexilo_page_routes)
string(JSON vexilo_route_count LENGTH "${vexilo_page_routes}")
set(vexilo_route_literals "")
math(EXPR vexilo_last_route "${vexilo_route_count} - 1")
foreach(i RANGE ${vexilo_last_route})
  string(JSON route GET "${vexilo_page_routes}" ${i})
  # Each becomes a C++ string literal and a server route pattern: plain paths only.
  if(NOT route MATCHES "^/[a-z0-9-]*$")
    message(FATAL_ERROR "page-routes.json: '${route}' is not a plain path of lower-case letters, digits and -")
  endif()
  list(APPEND vexilo_route_literals "\"${route}\"")
endforeach()
list(JOIN vexilo_route_literals ", " VEXILO_PAGE_ROUTE_LITERALS)
set(VEXILO_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${VEXILO_GENERATED_INCLUDE_DIR}/platform/page_routes.h @ONLY CONTENT
"// Generated from frontend/src/router/page-routes.json by cmake/page_routes.cmake. Do not edit.
#pragma once

#include <string_view>

namespace vexilo::platform {

// The page's own routes (its router's history mode): each is answered with index.html.
inline constexpr std::string_view kPageRoutes[] = {@VEXILO_PAGE_ROUTE_LITERALS@};

}  // namespace vexilo::platform
")
