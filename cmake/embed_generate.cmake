# Writes the assembler file and the lookup table that compile every file under EMBED_ROOT
# into the executable. Run at build time:
#   cmake -DEMBED_ROOT=<folder> -DEMBED_ASM=<out.S> -DEMBED_TABLE=<out.cpp> -P embed_generate.cmake
# Each output is rewritten only when its text changes, so an unchanged interface costs no
# assembling and no linking. The .S carries a hash of every file it includes: that makes
# any change to an embedded file a change of the .S, so the object is assembled again
# and every program that links it is relinked.
cmake_minimum_required(VERSION 3.25)

foreach(var EMBED_ROOT EMBED_ASM EMBED_TABLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_generate.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${EMBED_ROOT}" OR NOT EXISTS "${EMBED_ROOT}/index.html")
  message(FATAL_ERROR "No interface to embed: ${EMBED_ROOT}/index.html is missing")
endif()

file(GLOB_RECURSE files RELATIVE "${EMBED_ROOT}" LIST_DIRECTORIES false "${EMBED_ROOT}/*")
list(SORT files COMPARE STRING)

function(mime_type_of path out)
  string(REGEX MATCH "[^.]*$" ext "${path}")
  string(TOLOWER "${ext}" ext)
  # CMake lists split at semicolons: a placeholder stands in for them until the end.
  set(utf8 "<SEMI> charset=utf-8")
  set(types
    html "text/html${utf8}" htm "text/html${utf8}"
    js "text/javascript${utf8}" mjs "text/javascript${utf8}"
    css "text/css${utf8}" txt "text/plain${utf8}"
    json application/json map application/json webmanifest application/manifest+json
    svg image/svg+xml png image/png jpg image/jpeg jpeg image/jpeg gif image/gif
    webp image/webp ico image/x-icon
    woff2 font/woff2 woff font/woff ttf font/ttf otf font/otf wasm application/wasm)
  list(FIND types "${ext}" i)
  if(i EQUAL -1 OR NOT i MATCHES "^[0-9]*[02468]$")
    set(${out} application/octet-stream PARENT_SCOPE)
  else()
    math(EXPR j "${i} + 1")
    list(GET types ${j} type)
    set(${out} "${type}" PARENT_SCOPE)
  endif()
endfunction()

set(asm "/* Generated from ${EMBED_ROOT} by cmake/embed_generate.cmake. Do not edit. */\n")
string(APPEND asm "\t.section .rodata.vexilo_embedded,\"a\",@progbits\n")
set(decls "")
set(rows "")
set(n 0)
foreach(rel IN LISTS files)
  # The web path becomes a C++ string literal and a request path: keep it to plain URL
  # characters rather than escape it twice.
  if(NOT rel MATCHES "^[A-Za-z0-9._~@+/-]+$")
    message(FATAL_ERROR "Cannot embed '${rel}': only letters, digits and ._~@+-/ may appear in a file name")
  endif()
  set(abs "${EMBED_ROOT}/${rel}")
  file(SIZE "${abs}" size)
  file(SHA256 "${abs}" hash)
  mime_type_of("${rel}" mime)
  string(REPLACE "\\" "\\\\" quoted "${abs}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  set(sym "vexilo_embedded_${n}")
  string(APPEND asm
    "\n/* /${rel} sha256:${hash} */\n"
    "\t.balign 16\n"
    "\t.globl ${sym}\n"
    "\t.hidden ${sym}\n"
    "${sym}:\n"
    "\t.incbin \"${quoted}\"\n"
    "${sym}_end:\n"
    "\t.if ${sym}_end - ${sym} - ${size}\n"
    "\t.error \"/${rel} changed while it was being embedded: build again\"\n"
    "\t.endif\n")
  string(APPEND decls "extern const char ${sym}[]<SEMI>\n")
  string(APPEND rows "    {\"/${rel}\", {${sym}, ${size}}, \"${mime}\"},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND asm "\n\t.section .note.GNU-stack,\"\",@progbits\n")

string(CONCAT table "// Generated from ${EMBED_ROOT} by cmake/embed_generate.cmake. Do not edit.\n"
  "#include <cstddef>\n\n#include \"platform/embedded.h\"\n\n"
  "extern \"C\" {\n${decls}}\n\n"
  "namespace vexilo::platform::generated {\n\n"
  "extern constinit const EmbeddedFile kFiles[]<SEMI>\n"
  "constinit const EmbeddedFile kFiles[] = {\n${rows}}<SEMI>\n"
  "extern constinit const std::size_t kFileCount<SEMI>\n"
  "constinit const std::size_t kFileCount = ${n}<SEMI>\n\n"
  "}  // namespace vexilo::platform::generated\n")

function(write_if_changed path text)
  string(REPLACE "<SEMI>" ";" text "${text}")
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
write_if_changed("${EMBED_ASM}" "${asm}")
write_if_changed("${EMBED_TABLE}" "${table}")
