# Turns text files into a C++ header of string_view constants, so the style sheet and the page script
# stay real .css and .js sources. Usage:
#   cmake -DOUTPUT=<header> -DNAMESPACE=<ns> -DCOUNT=<n> -DNAME_0=<constant> -DFILE_0=<path> ... -P embed_text.cmake
set(content "// Generated from the site's .css and .js sources; edit those, not this file.\n#pragma once\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
math(EXPR last "${COUNT} - 1")
foreach(i RANGE ${last})
  set(name "${NAME_${i}}")
  set(path "${FILE_${i}}")
  file(READ "${path}" text)
  string(FIND "${text}" ")KELMORA_EMBED\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw-string delimiter")
  endif()
  string(APPEND content "inline constexpr std::string_view ${name} = R\"KELMORA_EMBED(${text})KELMORA_EMBED\";\n")
endforeach()
string(APPEND content "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.new" "${content}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
